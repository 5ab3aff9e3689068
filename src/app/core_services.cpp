#include "app/core_services.h"

#include "build_settings.h"
#include "common/file_util.h"
#include "common/logger.h"
#include "common/settings.h"
#include "diagnostics/crash_record.h"
#include "diagnostics/log_store.h"
#include "diagnostics/orderly_exit.h"
#include "diagnostics/task.h"
#include "platform/desktop_notifications.h"
#include "platform/device_platform.h"
#include "platform/disk_space.h"
#include "platform/in_app_review.h"
#include "platform/method_channels.h"
#include "platform/push_distributor.h"
#include "platform/save_dialog.h"
#include "platform/screen_saver.h"
#include "platform/system_ui.h"
#include "platform/url_launcher.h"
#include "server/file_server.h"
#include "server/stream_sessions.h"
#include "server/tls_identity.h"
#include "services/app_links.h"
#include "services/app_variant.h"
#include "services/crypto_service.h"
#include "services/global_state_service.h"
#include "services/local_storage_service.h"
#include "services/push_notif.h"
#include "services/sdk_manager.h"

#include <QCoreApplication>
#include <QDir>
#include <QTimer>

namespace appshell {

namespace {
const Logger kLog("AppShell");
}  // namespace

PlatformServices PlatformServices::native(const QString& appId)
{
    return PlatformServices {
        .device = DevicePlatform::create(),
        .diskSpace = DiskSpace::create(),
        .screenSaver = ScreenSaver::create(),
        .urlLauncher =
            UrlLauncher::create({.app = settings::appUrlSchemes(), .payment = settings::paymentAppSchemes()}),
        .review = InAppReview::create(),
        // The desktop has no system bars, orientations or haptics: the base class does nothing.
        .systemUi = std::make_unique<SystemUi>(),
        .notifications = DesktopNotifications::create(),
        .pushDistributor = PushDistributor::create(appId),
    };
}

CoreServices::Options CoreServices::Options::fromSettings()
{
    const QString folder = settings::appSupportDir();
    return Options {
        .appSupportDir = folder,
        .configMirrors = settings::configMirrors(),
        .signingKey = settings::bundleSigningKey(),
        .appUrlSchemes = settings::appUrlSchemes(),
        // This installation's, in the data folder; read when the server starts.
        .tlsIdentity = [folder] { return TlsIdentity::loadOrCreate(folder); },
        .recordCrashes = true,
    };
}

CoreServices::CoreServices(PlatformServices platform, LogStore& log, Options options)
    : m_options(std::move(options)), m_platform(std::move(platform)), m_log(log),
      m_channels(std::make_unique<MethodChannels>()), m_variant(std::make_unique<AppVariant>()),
      m_storage(std::make_unique<LocalStorageService>(m_options.appSupportDir, log.crypto())),
      m_streams(std::make_unique<StreamSessions>()),
      m_appLinks(std::make_unique<AppLinks>(m_options.appUrlSchemes, *m_channels)),
      m_sdk(std::make_unique<SdkManager>(*m_storage, SdkManager::Options {.signingKey = m_options.signingKey})),
      m_globalState(std::make_unique<GlobalStateService>(
          *m_storage,
          GlobalStateService::Options {
              .mirrors = m_options.configMirrors,
              // Read on the first fetch, once the variant has loaded.
              .appParamSources = [this] { return systemParamSources(*m_variant, *m_platform.device); },
              .signingKey = m_options.signingKey,
          })),
      m_push(std::make_unique<PushNotif>(
          *m_platform.notifications, *m_platform.pushDistributor,
          PushNotif::Options {
              .keysFile = QDir(m_options.appSupportDir).filePath(QStringLiteral("push/web_push_keys.json")),
              .bundleRoot = m_sdk->bundleRoot(),
              .description = QStringLiteral("Notifications of the web application"),
          })),
      m_fileServer(std::make_unique<FileServer>(*m_storage, *m_streams, m_options.tlsIdentity,
                                                FileServer::Options {
                                                    // The dev servers' pages may load the local server's files too.
                                                    .devOrigins =
                                                        [this] {
                                                            QStringList urls;
                                                            for (const auto& [id, url] : m_variant->devServers())
                                                                urls << url;
                                                            return urls;
                                                        },
                                                }))
{
}

// Members go in reverse order: the server before the services it serves, the stores last.
CoreServices::~CoreServices() = default;

CryptoService& CoreServices::crypto() const { return m_log.crypto(); }

QCoro::Task<> CoreServices::start(StartupHooks hooks)
{
    // Everything the shell keeps lives in this folder, for the user alone. A folder left open to
    // others by an older version is closed.
    if (ensurePrivateFolder(m_options.appSupportDir))
        kLog.info(QStringLiteral("Data folder was open to other users, now 0700: ") + m_options.appSupportDir);
    crypto().init();
    if (m_options.recordCrashes)
        startCrashRecord();
    co_await m_log.open();
    // The push connector is on the bus before the link source takes the application's name (the
    // bus may have started this process for a push message), and the keys of an earlier run are
    // read without waiting for the page.
    startDetached(m_push->startListening());
    // The link source comes up on its own; GET_APP_LINK waits for it.
    startDetached(m_appLinks->ensureStarted());
    if (hooks.showRootView)
        hooks.showRootView();
    m_storage->init();
    if (hooks.servicesReady)
        hooks.servicesReady();
    // The file server, the app variant and the configuration start together. The step waits for
    // all of them and then fails with the first failure, so one failure never cuts another
    // start short. (The server logs its own failure; initConfig never throws.) The variant only
    // reads a file, and the configuration's query names the variant's project, so the variant
    // is loaded before the configuration starts.
    QCoro::Task<int> serverStart = m_fileServer->start();
    m_variant->load();
    QCoro::Task<> configStart = m_globalState->initConfig();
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

void CoreServices::startCrashRecord()
{
    // The previous run's record goes into the log (and so into Share logs) once, then the file
    // is this run's, empty unless this run ends by a fatal signal.
    const QString file = crash_record::fileIn(m_options.appSupportDir);
    if (const std::optional<QString> previous = crash_record::takePrevious(file))
        kLog.error(QStringLiteral("Previous run ended with ") + *previous);
    const QByteArray version = QByteArray(build::appName.data(), qsizetype(build::appName.size())) + ' '
                               + QByteArray(build::version.data(), qsizetype(build::version.size())) + " (build "
                               + QByteArray(build::buildNumber.data(), qsizetype(build::buildNumber.size())) + ')';
    if (!crash_record::install(file, version))
        kLog.warn(QStringLiteral("No crash record this run: cannot open ") + file);
}

HandlerServices CoreServices::handlerServices(SaveDialog& saveDialog)
{
    return HandlerServices {
        .storage = *m_storage,
        .streams = *m_streams,
        .fileServer = *m_fileServer,
        .variant = *m_variant,
        .device = *m_platform.device,
        .review = *m_platform.review,
        .systemUi = *m_platform.systemUi,
        .urlLauncher = *m_platform.urlLauncher,
        .channels = *m_channels,
        .saveDialog = saveDialog,
        .push = *m_push,
        .appSupportDir = m_options.appSupportDir,
        // nullopt until the server listens.
        .localServerUrl = [server = m_fileServer.get()] { return server->baseUrl(); },
        // The app-link service's opener: it cannot open on this platform, so LAUNCH_URL hands
        // every URL to the desktop.
        .browserOpener = {
            .canOpenInBrowser = [links = m_appLinks.get()] { return links->canOpenInBrowser(); },
            .openInBrowser = [links = m_appLinks.get()](QUrl url) { return links->openInBrowser(std::move(url)); },
        },
        .processExit = {
            .schedule =
                [](std::chrono::milliseconds delay, std::function<void()> then) {
                    QTimer::singleShot(delay, QCoreApplication::instance(), std::move(then));
                },
            // The log store is flushed before the process ends.
            .end = [](int code) { exitProcess(code); },
        },
        .appUrlSchemes = m_options.appUrlSchemes,
        .appLinks = *m_appLinks,
    };
}

}  // namespace appshell
