// The composition root of the shell's core: every service and platform object of a process,
// built in one fixed order and handed to each other through their constructors. `main` (the
// window), appshell-bridge and the tests each build one; nothing reaches a service through a
// static. The order of construction is the order of the members in core_services.cpp; the
// order of start-up is start().
#pragma once

#include "bridge/handler_context.h"
#include "platform/desktop_notifications.h"
#include "platform/device_platform.h"
#include "platform/disk_space.h"
#include "platform/in_app_review.h"
#include "platform/push_distributor.h"
#include "platform/screen_saver.h"
#include "platform/system_ui.h"
#include "platform/url_launcher.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace appshell {

class AppLinks;
class AppVariant;
class CryptoService;
class FileServer;
class GlobalStateService;
class LocalStorageService;
class LogStore;
class MethodChannels;
class PushNotif;
class SaveDialog;
class SdkManager;
class StreamSessions;
class TlsIdentity;

// What the operating system provides, one object per facility. Tests hand in doubles; a null
// member is a programming error.
struct PlatformServices {
    std::unique_ptr<DevicePlatform> device;
    std::unique_ptr<DiskSpace> diskSpace;
    std::unique_ptr<ScreenSaver> screenSaver;
    std::unique_ptr<UrlLauncher> urlLauncher;
    std::unique_ptr<InAppReview> review;
    std::unique_ptr<SystemUi> systemUi;
    std::unique_ptr<DesktopNotifications> notifications;
    std::unique_ptr<PushDistributor> pushDistributor;

    // This system's implementations (platform/*_linux.cpp). Nothing is started or connected
    // here; the bus objects connect when first used.
    static PlatformServices native(const QString& appId);
};

struct StartupHooks {
    // Puts the root view on screen; called right after the log store is open.
    std::function<void()> showRootView;
    // Tells the shell that the local services (storage) are ready.
    std::function<void()> servicesReady;
};

class CoreServices {
public:
    struct Options {
        QString appSupportDir;                     // the private data folder; everything stored goes under it
        QStringList configMirrors;                 // asked in this order
        QString signingKey;                        // Ed25519 key of bundles and the configuration; empty: none
        QStringList appUrlSchemes;                 // the application's own URL schemes, lower case
        std::function<TlsIdentity()> tlsIdentity;  // the local server's certificate and key
        // Whether start() installs the handler that records a fatal signal in the data folder
        // (diagnostics/crash_record.h): once per process, by the process that holds the folder.
        bool recordCrashes = false;

        // The build settings and the development overrides of this process. Call it once the
        // application identity is set: the data folder follows from it.
        static Options fromSettings();
    };

    // Builds everything; starts nothing, reads and logs nothing. `log` is the process's log
    // store (made by the capture hooks before anything else); its CryptoService is the one every
    // store of the root encrypts with. `log` must outlive the root.
    CoreServices(PlatformServices platform, LogStore& log, Options options);
    ~CoreServices();
    CoreServices(const CoreServices&) = delete;
    CoreServices& operator=(const CoreServices&) = delete;

    // The start-up order: the private data folder, crypto, the crash record (the previous run's
    // is logged, this run's file is opened), the log store, the push connector and its stored
    // keys (not awaited), the app-link source (not awaited), root view, local storage, services
    // ready, then the file server, the app variant and the configuration together. Failures
    // propagate to the caller, which runs this through startDetached so that they become
    // "Uncaught" error records.
    QCoro::Task<> start(StartupHooks hooks);

    // What the bridge handlers of this process work with; every bridge shares the services.
    // `saveDialog` is the window's (or SaveDialog::unavailable() without one) and must outlive
    // every bridge made with the result. LAUNCH_URL hands URLs to the desktop: the app-link
    // service's browser opener cannot open on this platform.
    HandlerServices handlerServices(SaveDialog& saveDialog);

    const Options& options() const { return m_options; }
    LogStore& logStore() const { return m_log; }
    CryptoService& crypto() const;
    DevicePlatform& device() const { return *m_platform.device; }
    DiskSpace& diskSpace() const { return *m_platform.diskSpace; }
    ScreenSaver& screenSaver() const { return *m_platform.screenSaver; }
    UrlLauncher& urlLauncher() const { return *m_platform.urlLauncher; }
    InAppReview& review() const { return *m_platform.review; }
    SystemUi& systemUi() const { return *m_platform.systemUi; }
    MethodChannels& channels() const { return *m_channels; }
    AppVariant& variant() const { return *m_variant; }
    LocalStorageService& storage() const { return *m_storage; }
    StreamSessions& streams() const { return *m_streams; }
    AppLinks& appLinks() const { return *m_appLinks; }
    SdkManager& sdk() const { return *m_sdk; }
    GlobalStateService& globalState() const { return *m_globalState; }
    PushNotif& push() const { return *m_push; }
    FileServer& fileServer() const { return *m_fileServer; }

private:
    void startCrashRecord();

    // Declared in the order they are built (and destroyed in reverse): each is built only from
    // the ones above it.
    Options m_options;
    PlatformServices m_platform;
    LogStore& m_log;
    std::unique_ptr<MethodChannels> m_channels;
    std::unique_ptr<AppVariant> m_variant;
    std::unique_ptr<LocalStorageService> m_storage;
    std::unique_ptr<StreamSessions> m_streams;
    std::unique_ptr<AppLinks> m_appLinks;
    std::unique_ptr<SdkManager> m_sdk;
    std::unique_ptr<GlobalStateService> m_globalState;
    std::unique_ptr<PushNotif> m_push;
    std::unique_ptr<FileServer> m_fileServer;
};

}  // namespace appshell
