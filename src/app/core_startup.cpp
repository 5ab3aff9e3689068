#include "app/core_startup.h"

#include "common/file_util.h"
#include "common/logger.h"
#include "common/settings.h"
#include "diagnostics/log_store.h"
#include "diagnostics/orderly_exit.h"
#include "diagnostics/task.h"
#include "platform/device_platform.h"
#include "platform/in_app_review.h"
#include "platform/method_channels.h"
#include "platform/save_dialog.h"
#include "platform/system_ui.h"
#include "platform/url_launcher.h"
#include "server/file_server.h"
#include "server/stream_sessions.h"
#include "services/app_links.h"
#include "services/app_variant.h"
#include "services/crypto_service.h"
#include "services/global_state_service.h"
#include "services/local_storage_service.h"
#include "services/push_notif.h"

#include <QCoreApplication>
#include <QTimer>

namespace appshell {

namespace {
const Logger kLog("AppShell");

// Everything the shell keeps lives in this folder, for the user alone. A folder left open to
// others by an older version is closed.
void preparePrivateDataFolder()
{
    const QString folder = settings::appSupportDir();
    if (ensurePrivateFolder(folder))
        kLog.info(QStringLiteral("Data folder was open to other users, now 0700: ") + folder);
}
}  // namespace

QCoro::Task<> runCoreStartup(StartupHooks hooks)
{
    preparePrivateDataFolder();
    CryptoService::instance().init();
    co_await LogStore::instance().open();
    // The link source comes up on its own; GET_APP_LINK waits for it.
    startDetached(AppLinks::instance().ensureStarted());
    if (hooks.showRootView)
        hooks.showRootView();
    LocalStorageService::instance().init();
    if (hooks.servicesReady)
        hooks.servicesReady();
    // The file server, the app variant and the configuration start together. The step waits for
    // all of them and then fails with the first failure, so one failure never cuts another
    // start short. (The server logs its own failure; initConfig never throws.) The variant only
    // reads a file, and the configuration's query names the variant's project, so the variant
    // is loaded before the configuration starts.
    QCoro::Task<int> serverStart = FileServer::instance().start();
    AppVariant::instance().load();
    QCoro::Task<> configStart = GlobalStateService::instance().initConfig();
    std::exception_ptr failure;
    try {
        co_await std::move(serverStart);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await std::move(configStart);
    if (failure)
        std::rethrow_exception(failure);
}

HandlerServices productionHandlerServices()
{
    FileServer& fileServer = FileServer::instance();
    return HandlerServices {
        .storage = LocalStorageService::instance(),
        .streams = StreamSessions::instance(),
        .fileServer = fileServer,
        .variant = AppVariant::instance(),
        .device = DevicePlatform::instance(),
        .review = InAppReview::instance(),
        .systemUi = SystemUi::instance(),
        .urlLauncher = UrlLauncher::instance(),
        .channels = MethodChannels::instance(),
        .saveDialog = SaveDialog::instance(),
        .push = PushNotif::instance(),
        .appSupportDir = settings::appSupportDir(),
        // nullopt until the server listens.
        .localServerUrl = [server = &fileServer] { return server->baseUrl(); },
        // The app-link service's opener: it cannot open on this platform, so LAUNCH_URL hands
        // every URL to the desktop.
        .browserOpener = {
            .canOpenInBrowser = [] { return AppLinks::instance().canOpenInBrowser(); },
            .openInBrowser = [](QUrl url) { return AppLinks::instance().openInBrowser(std::move(url)); },
        },
        .processExit = {
            .schedule = [](std::chrono::milliseconds delay, std::function<void()> then) {
                QTimer::singleShot(delay, QCoreApplication::instance(), std::move(then));
            },
            // The log store is flushed before the process ends.
            .end = [](int code) { exitProcess(code); },
        },
        .appUrlSchemes = settings::appUrlSchemes(),
        .appLinks = AppLinks::instance(),
    };
}

}  // namespace appshell
