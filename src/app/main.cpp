// The process entry of the shell window.
#include "app/core_startup.h"
#include "app/error_report.h"
#include "app/guarded_application.h"
#include "app/orderly_exit.h"
#include "app/shell_window.h"
#include "build_settings.h"
#include "common/settings.h"
#include "common/task.h"
#include "diagnostics/log_store.h"

#include <QApplication>
#include <QLocale>

using namespace appshell;

int main(int argc, char* argv[])
{
    // The capture hooks are installed before the application object is built.
    installCaptureHooks();
    GuardedApplication<QApplication> app(argc, argv);
    // The identity is set before the startup line below prints the application name and version.
    settings::applyApplicationIdentity();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    installTerminationSignals();
    qInfo("%s %s (build %s) starting", qPrintable(QCoreApplication::applicationName()),
          qPrintable(QCoreApplication::applicationVersion()), std::string(build::buildNumber).c_str());

    ShellWindow window;
    // Startup runs detached: the window shows once the log store opens, and the event loop below
    // drives the rest.
    startDetached(runCoreStartup(StartupHooks {
        .showRootView = [&window] { window.show(); },
        .servicesReady = [&window] { window.setServicesReady(true); },
    }));

    // exec returns the code the event loop ends with, after which the buffered log is written out.
    const int code = app.exec();
    // Closing the window is an orderly end: nothing in the log buffer is lost.
    LogStore::instance().flushSync();
    return code;
}
