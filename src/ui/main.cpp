// The process entry of the shell window.
#include "app/background_start.h"
#include "app/command_line.h"
#include "app/core_services.h"
#include "app/single_instance.h"
#include "build_settings.h"
#include "common/allocator.h"
#include "common/errors.h"
#include "common/logger.h"
#include "common/settings.h"
#include "diagnostics/error_report.h"
#include "diagnostics/guarded_application.h"
#include "diagnostics/log_store.h"
#include "diagnostics/orderly_exit.h"
#include "diagnostics/task.h"
#include "platform/child_process.h"
#include "platform/session_bus.h"
#include "server/file_server.h"
#include "services/app_links.h"
#include "services/push_notif.h"
#include "ui/browser_environment.h"
#include "ui/early_compositing.h"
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
QCoro::Task<> localServerStarted(FileServer* server)
{
    try {
        co_await server->start();
    } catch (...) {
    }
}

// A failure once the window is up is an "Uncaught" error record, as everywhere. One before it
// (no data folder, no key) would leave a process without a window: it is shown to the user, and
// closing it ends the process.
QCoro::Task<> startCore(CoreServices* core, ShellWindow* window, BackgroundStart* background)
{
    bool shown = false;
    try {
        // Named before co_await: GCC 12 destroys temporaries of a co_await expression twice (the
        // hooks' lambdas are too large for std::function's inline buffer).
        QCoro::Task<> starting = core->start(StartupHooks {
            .showRootView =
                [window, &shown, background] {
                    shown = true;
                    // A shell the bus started shows its window only when asked for it.
                    background->windowDue([window] { window->show(); });
                },
            .servicesReady = [window] { window->setServicesReady(true); },
        });
        co_await std::move(starting);
    } catch (...) {
        if (shown)
            throw;
        reportError(QStringLiteral("Uncaught"), std::current_exception());
        showStartupFailure(errorTextQ(std::current_exception()));
    }
}

// The link source: the launch's own links, then the session bus (the socket listens already).
QCoro::Task<> startLinkSource(AppLinks* links, SingleInstance* instance, QStringList launchLinks)
{
    for (const QString& link : launchLinks)
        links->receive(link);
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
    allocator::configure();
    // --help and --version need no display.
    const CommandLine command = parseShellCommandLine(argumentsOf(argc, argv));
    if (command.exitCode)
        return command.print();
    // Before the application object: the window system's plugin takes the startup id out of the
    // environment.
    const Activation launch = Activation::fromEnvironment(command.arguments);
    // Before the environment is captured for children: the bus's variables are ours alone.
    const bool startedByBus = BackgroundStart::startedByBus();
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
    // Before the application object, which is where Qt WebEngine makes its OpenGL context.
    const EarlyCompositing compositing = prepareCompositing();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    const QuietOpenGlOff quiet(compositing.openGlOff);
    GuardedApplication<QApplication> app(argc, argv);
    connectSessionBusAhead();
    settings::applyApplicationIdentity();
    // The desktop matches the window to its desktop entry (Wayland's app id) by this name.
    QGuiApplication::setDesktopFileName(settings::appId());
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    installTerminationSignals();

    if (claim == SingleInstance::Claim::primary)
        instance.listen();
    else
        qWarning("Data folder not locked: %s", qPrintable(instance.error()));
    qInfo("%s %s (build %s) starting", qPrintable(QCoreApplication::applicationName()),
          qPrintable(QCoreApplication::applicationVersion()), std::string(build::buildNumber).c_str());

    // The process's services, built in their one order (app/core_services.h); they outlive the
    // window and everything in it, which are made from them below.
    CoreServices::Options options = CoreServices::Options::fromSettings();
    // The crash record belongs to the folder's lock holder: a shell without the lock must not
    // read and empty the record of one that has it.
    options.recordCrashes = claim == SingleInstance::Claim::primary;
    CoreServices core(PlatformServices::native(settings::appId()), LogStore::instance(), std::move(options));
    AppLinks& links = core.appLinks();
    links.setSource(
        [&links, &instance, launchLinks = launch.uris] { return startLinkSource(&links, &instance, launchLinks); });

    FileServer& fileServer = core.fileServer();
    BrowserEnvironment browser([&fileServer] { return localServerStarted(&fileServer); }, compositing.directRendering);
    if (compositing.openGlOff)
        Logger("AppShell").info(QStringLiteral("OpenGL not loaded: the window composes in software"));
    const LocalServer localServer {
        [&fileServer] { return fileServer.baseUrl(); },
        [&fileServer](const QString& folder, const QString& file) { return fileServer.sdkUrl(folder, file); },
        [&fileServer] { return fileServer.certificate().toDer(); },
    };

    LiveBootServices services(core.globalState(), core.sdk(), core.variant());
    ShellWindow window(ShellWindowServices {
        .boot = services,
        .browser = browser,
        .localServer = localServer,
        .variant = core.variant(),
        .channels = core.channels(),
        .screenSaver = core.screenSaver(),
        .diskSpace = core.diskSpace(),
        .appLinks = links,
        .logs = core.logStore(),
        .urlLauncher = core.urlLauncher(),
    });
    // The bridge handlers' Save As dialog is the window's: it needs the window as its parent.
    FileSaveDialog saveDialog(&window);
    window.setHandlerServices(core.handlerServices(saveDialog));
    // Started by the bus (a push message while no shell ran): no window until one is asked for,
    // and the process ends by itself when nobody does.
    BackgroundStart background(startedByBus && claim == SingleInstance::Claim::primary,
                               std::chrono::seconds(settings::backgroundExitSeconds()),
                               [] { QCoreApplication::exit(0); });
    QObject::connect(&core.push(), &PushNotif::foregroundMessage, &background,
                     [&background] { background.keepAlive(); });
    // A click on a notification of the shell brings the window up; push notifications are shown
    // only while the window is not the active one.
    core.push().setWindowHooks(PushNotif::WindowHooks {
        .isActive = [&window] { return window.isActiveWindow(); },
        .raiseAndActivate =
            [&window, &background](const QString& token) {
                background.windowWanted();
                window.raiseAndActivate(token);
            },
    });
    QObject::connect(&instance, &SingleInstance::activated, &window,
                     [&window, &links, &background](const Activation& activation) {
                         for (const QString& link : activation.uris)
                             links.receive(link);
                         background.windowWanted();
                         window.raiseAndActivate(activation.focusToken());
                     });
    startDetached(startCore(&core, &window, &background));

    const int code = app.exec();
    // Closing the window is an orderly end: nothing in the log buffer is lost.
    core.logStore().flushSync();
    return code;
}
