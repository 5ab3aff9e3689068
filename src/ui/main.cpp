// The process entry of the shell window.
#include "app/command_line.h"
#include "app/core_startup.h"
#include "app/single_instance.h"
#include "build_settings.h"
#include "common/errors.h"
#include "common/settings.h"
#include "diagnostics/error_report.h"
#include "diagnostics/guarded_application.h"
#include "diagnostics/log_store.h"
#include "diagnostics/orderly_exit.h"
#include "diagnostics/task.h"
#include "platform/child_process.h"
#include "platform/disk_space.h"
#include "platform/method_channels.h"
#include "platform/screen_saver.h"
#include "server/file_server.h"
#include "services/app_links.h"
#include "services/app_variant.h"
#include "services/global_state_service.h"
#include "services/push_notif.h"
#include "services/sdk_manager.h"
#include "ui/browser_environment.h"
#include "ui/file_save_dialog.h"
#include "ui/live_boot_services.h"
#include "ui/local_server.h"
#include "ui/shell_window.h"
#include "ui/startup_failure.h"

#include <QApplication>
#include <QLocale>
#include <cstdio>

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
            .showRootView =
                [window, &shown] {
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

// The link source: the launch's own links, then the session bus (the socket listens already).
QCoro::Task<> startLinkSource(SingleInstance* instance, QStringList launchLinks)
{
    for (const QString& link : launchLinks)
        AppLinks::instance().receive(link);
    QCoro::Task<> registering = instance->registerOnBus();
    co_await std::move(registering);
}

// A second launch on a data folder in use: its links go to the running shell, and it ends.
QCoro::Task<> handOffAndQuit(SingleInstance* instance, Activation activation)
{
    QCoro::Task<bool> handing = instance->handOff(std::move(activation));
    if (co_await std::move(handing)) {
        QCoreApplication::exit(0);
        co_return;
    }
    std::fprintf(stderr, "appshell: the data folder %s is in use by another program, which did not take the launch\n",
                 qPrintable(instance->address().dataFolder));
    QCoreApplication::exit(2);
}

}  // namespace

int main(int argc, char* argv[])
{
    // --help and --version need no display.
    const CommandLine command = parseShellCommandLine(argumentsOf(argc, argv));
    if (command.exitCode)
        return command.print();
    // Before the application object: the window system's plugin takes the startup id out of the
    // environment.
    const Activation launch = Activation::fromEnvironment(command.arguments);
    // Before anything sets the browser's switches: children get the environment we were given.
    captureLaunchEnvironment();
    installCaptureHooks();
    // One shell per data folder: a later launch hands its links to the running one and ends,
    // before it has touched anything in the folder, and without a display connection of its own.
    // A folder that cannot be made or locked is left to start-up, which tells the user why.
    settings::applyApplicationIdentity();
    SingleInstance instance(InstanceAddress::forThisProcess());
    const SingleInstance::Claim claim = instance.claimLockOnly();
    if (claim == SingleInstance::Claim::secondary) {
        GuardedApplication<QCoreApplication> launcher(argc, argv);
        startDetached(handOffAndQuit(&instance, launch));
        return launcher.exec();
    }
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    GuardedApplication<QApplication> app(argc, argv);
    settings::applyApplicationIdentity();
    // The desktop matches the window to its desktop entry (Wayland's app id) by this name.
    QGuiApplication::setDesktopFileName(QString::fromUtf8(build::appId.data(), qsizetype(build::appId.size())));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    installTerminationSignals();

    if (claim == SingleInstance::Claim::primary)
        instance.listen();
    else
        qWarning("Data folder not locked: %s", qPrintable(instance.error()));
    AppLinks::instance().setSource([&instance, links = launch.uris] { return startLinkSource(&instance, links); });
    qInfo("%s %s (build %s) starting", qPrintable(QCoreApplication::applicationName()),
          qPrintable(QCoreApplication::applicationVersion()), std::string(build::buildNumber).c_str());

    BrowserEnvironment browser(&localServerStarted);
    const LocalServer localServer {
        [] { return FileServer::instance().baseUrl(); },
        [](const QString& folder, const QString& file) { return FileServer::instance().sdkUrl(folder, file); },
        [] { return FileServer::instance().certificate().toDer(); },
    };

    LiveBootServices services(GlobalStateService::instance(), SdkManager::instance(), AppVariant::instance());
    ShellWindow window(ShellWindowServices {
        .boot = services,
        .browser = browser,
        .localServer = localServer,
        .variant = AppVariant::instance(),
        .channels = MethodChannels::instance(),
        .screenSaver = ScreenSaver::instance(),
        .diskSpace = DiskSpace::instance(),
        .appLinks = AppLinks::instance(),
        .logs = LogStore::instance(),
    });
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
    QObject::connect(&instance, &SingleInstance::activated, &window, [&window](const Activation& activation) {
        for (const QString& link : activation.uris)
            AppLinks::instance().receive(link);
        window.raiseAndActivate(activation.focusToken());
    });
    startDetached(startCore(&window));

    const int code = app.exec();
    // Closing the window is an orderly end: nothing in the log buffer is lost.
    LogStore::instance().flushSync();
    return code;
}
