// The process entry of the shell window.
#include "app/core_startup.h"
#include "build_settings.h"
#include "common/errors.h"
#include "common/settings.h"
#include "diagnostics/error_report.h"
#include "diagnostics/guarded_application.h"
#include "diagnostics/log_store.h"
#include "diagnostics/orderly_exit.h"
#include "diagnostics/task.h"
#include "platform/child_process.h"
#include "server/file_server.h"
#include "services/push_notif.h"
#include "ui/browser_environment.h"
#include "ui/file_save_dialog.h"
#include "ui/live_boot_services.h"
#include "ui/shell_window.h"
#include "ui/startup_failure.h"
#include "ui/web_view_host.h"

#include <QApplication>
#include <QLocale>

using namespace appshell;

namespace {

// The server logs its own failure; the environment is made either way.
QCoro::Task<> localServerStarted()
{
    try {
        co_await FileServer::instance().start();
    } catch (...) {
    }
}

// A failure once the window is up is an "Uncaught" error record, as everywhere. One before it
// (no data folder, no key) would leave a process without a window: it is shown to the user, and
// closing it ends the process.
QCoro::Task<> startCore(ShellWindow* window)
{
    bool shown = false;
    try {
        co_await runCoreStartup(StartupHooks {
            .showRootView = [window, &shown] {
                shown = true;
                window->show();
            },
            .servicesReady = [window] { window->setServicesReady(true); },
        });
    } catch (...) {
        if (shown)
            throw;
        reportError(QStringLiteral("Uncaught"), std::current_exception());
        showStartupFailure(errorTextQ(std::current_exception()));
    }
}

}  // namespace

int main(int argc, char* argv[])
{
    // Before anything sets the browser's switches: children get the environment we were given.
    captureLaunchEnvironment();
    installCaptureHooks();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    GuardedApplication<QApplication> app(argc, argv);
    settings::applyApplicationIdentity();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    installTerminationSignals();
    qInfo("%s %s (build %s) starting", qPrintable(QCoreApplication::applicationName()),
          qPrintable(QCoreApplication::applicationVersion()), std::string(build::buildNumber).c_str());

    BrowserEnvironment::instance().setServerWait(&localServerStarted);
    WebViewHost::setLocalServer({
        [] { return FileServer::instance().baseUrl(); },
        [](const QString& folder, const QString& file) { return FileServer::instance().sdkUrl(folder, file); },
        [] { return FileServer::instance().certificate().toDer(); },
    });

    LiveBootServices services;
    ShellWindow window(services);
    FileSaveDialog saveDialog(&window);
    SaveDialog::setInstance(&saveDialog);
    // After the dialog: the bridge handlers take the Save As dialog installed at this point.
    window.setHandlerServices(productionHandlerServices());
    // A click on a notification of the shell brings the window up; push notifications are shown
    // only while the window is not the active one.
    PushNotif::instance().setWindowHooks(PushNotif::WindowHooks {
        .isActive = [&window] { return window.isActiveWindow(); },
        .raiseAndActivate = [&window](const QString& token) { window.raiseAndActivate(token); },
    });
    startDetached(startCore(&window));

    const int code = app.exec();
    // Closing the window is an orderly end: nothing in the log buffer is lost.
    LogStore::instance().flushSync();
    return code;
}
