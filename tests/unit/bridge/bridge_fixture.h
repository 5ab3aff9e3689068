// Test doubles of everything a handler context holds, and a bridge to dispatch calls through.
#pragma once

#include "bridge/app_bridge.h"
#include "bridge/dispatcher.h"
#include "bridge/handler_context.h"
#include "common/errors.h"
#include "platform/desktop_notifications.h"
#include "platform/device_platform.h"
#include "platform/in_app_review.h"
#include "platform/method_channels.h"
#include "platform/push_distributor.h"
#include "platform/save_dialog.h"
#include "platform/system_ui.h"
#include "platform/url_launcher.h"
#include "server/file_server.h"
#include "server/stream_sessions.h"
#include "services/app_links.h"
#include "services/app_variant.h"
#include "services/crypto_service.h"
#include "services/local_storage_service.h"
#include "services/push_notif.h"
#include "support/test_support.h"

#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace appshell::test {

// What a call ended with: an answer or a failure text.
struct Outcome {
    std::optional<Json> answer;
    std::optional<std::string> failure;
};

class FakeDevicePlatform : public DevicePlatform {
public:
    QString name() const override { return QStringLiteral("linux"); }
    std::optional<QString> productUuid() override { return uuid; }
    Json deviceInfo() override
    {
        if (infoError)
            throw IoError(*infoError);
        return info;
    }
    qint64 uptimeMs() override
    {
        if (uptimeError)
            throw IoError(*uptimeError);
        return uptime;
    }
    QList<InterfaceAddress> interfaceAddresses() override
    {
        if (addressError)
            throw IoError(*addressError);
        return addresses;
    }

    std::optional<QString> uuid;
    Json info = Json {{"deviceId", ""}};
    std::optional<std::string> infoError;
    qint64 uptime = 0;
    std::optional<std::string> uptimeError;
    QList<InterfaceAddress> addresses;
    std::optional<std::string> addressError;
};

class FakeReview : public InAppReview {
public:
    QCoro::Task<bool> isAvailable() override { co_return available; }
    QCoro::Task<> requestReview() override
    {
        ++requests;
        if (requestError)
            throw AppError(*requestError);
        co_return;
    }
    bool available = true;
    std::optional<std::string> requestError;
    int requests = 0;
};

class RecordingSystemUi : public SystemUi {
public:
    void setPreferredOrientations(const QList<Orientation>& o) override { orientations = o; }
    void setMode(Mode m) override { mode = m; }
    void setEnabledOverlays(const QList<Overlay>& o) override { overlays = o; }
    void setOverlayStyle(OverlayStyle s) override { style = s; }
    void haptic(Haptic h) override { haptics.push_back(h); }
    Insets safeAreaInsets() override
    {
        if (insetsError)
            throw AppError(*insetsError);
        return insets;
    }

    std::optional<QList<Orientation>> orientations;
    std::optional<Mode> mode;
    std::optional<QList<Overlay>> overlays;
    std::optional<OverlayStyle> style;
    QList<Haptic> haptics;
    Insets insets;
    std::optional<std::string> insetsError;
};

// A launcher of a build whose own scheme is "learnapp": the gate in front of it is the real one.
class RecordingLauncher : public UrlLauncher {
public:
    RecordingLauncher() : UrlLauncher(LaunchSchemes {.app = {QStringLiteral("learnapp")}}) {}
    bool openUrl(const QUrl& url, Mode mode) override
    {
        launched.push_back({url, mode});
        return accept;
    }
    QList<std::pair<QUrl, Mode>> launched;
    bool accept = true;
};

// Answers what the test says and remembers the suggested names.
class SaveDialogDouble : public SaveDialog {
public:
    QCoro::Task<std::optional<QString>> askSavePath(QString suggestedName) override
    {
        asked.push_back(suggestedName);
        // A copy: QCoro 0.8 moves from an lvalue given to co_return.
        std::optional<QString> given = answer;
        co_return given;
    }
    std::optional<QString> answer;
    std::vector<QString> asked;
};

// A notification server that shows everything it is given, answering ids 1, 2, 3...; a test
// activates a shown notification as a user would.
class FakeNotifications : public DesktopNotifications {
public:
    QCoro::Task<> probe() override
    {
        if (unavailable)
            throw AppError(*unavailable);
        co_return;
    }
    QCoro::Task<uint32_t> show(Request request) override
    {
        if (unavailable)
            throw AppError(*unavailable);
        const uint32_t id = request.replacesId ? request.replacesId : nextId++;
        shown.push_back(std::move(request));
        co_return id;
    }
    void setActivationHandler(ActivationHandler handler) override { onActivation = std::move(handler); }
    void setServerResetHandler(std::function<void()> handler) override { onReset = std::move(handler); }
    void activate(uint32_t id, QString action = QStringLiteral("default"), std::optional<QString> input = std::nullopt,
                  QString token = {})
    {
        if (onActivation)
            onActivation(Activation {id, std::move(action), std::move(token), std::move(input)});
    }

    std::optional<std::string> unavailable;
    std::vector<Request> shown;
    uint32_t nextId = 1;
    ActivationHandler onActivation;
    std::function<void()> onReset;
};

// A distributor that registers at once with a fixed endpoint; a test delivers message bodies.
class FakeDistributor : public PushDistributor {
public:
    void setHandlers(Handlers h) override { handlers = std::move(h); }
    QCoro::Task<QString> registerApp(QString token, QString) override
    {
        if (unavailable)
            throw AppError(*unavailable);
        tokens.push_back(token);
        QString answer = endpoint;
        co_return answer;
    }
    void setChosenDistributor(QString name) override { chosen = std::move(name); }
    QString chosenDistributor() const override { return chosen; }
    void deliver(const QByteArray& body, const QString& id = {})
    {
        if (handlers.onMessage)
            handlers.onMessage(body, id);
    }

    Handlers handlers;
    QString endpoint = QStringLiteral("https://push.example.net/up/abc123");
    std::optional<std::string> unavailable;
    std::vector<QString> tokens;
    QString chosen;
};

// A double of every service a handler context holds, each one the test's own: nothing here
// touches a process-wide instance. services() hands out the doubles, except where a test points
// one of the pointers at the end elsewhere (another store, a started file server, the Linux
// platform).
class HandlerDoubles {
public:
    HandlerServices services()
    {
        return HandlerServices {
            .storage = *storage,
            .streams = sessions,
            .fileServer = *fileServer,
            .variant = variant,
            .device = *device,
            .review = *inAppReview,
            .systemUi = *systemUi,
            .urlLauncher = launcher,
            .channels = channels,
            .saveDialog = dialog,
            .push = *push,
            .appSupportDir = appSupportDir,
            .localServerUrl = localServerUrl,
            .browserOpener = browserOpener,
            .processExit = {
                .schedule =
                    [this](std::chrono::milliseconds delay, std::function<void()> then) {
                        scheduledDelays.push_back(delay);
                        scheduled.push_back(std::move(then));
                    },
                .end = [this](int code) { endedWith.push_back(code); },
            },
            .appUrlSchemes = appUrlSchemes,
            .appLinks = links,
        };
    }

    QTemporaryDir dir;
    // Not initialised: a test that stores documents initialises both.
    CryptoService crypto {QStringLiteral("handler-doubles")};
    LocalStorageService store {dir.filePath(QStringLiteral("store")), crypto};
    StreamSessions sessions;
    // Never started, so it has no URL for a downloaded file.
    FileServer files {store, sessions,
                      []() -> TlsIdentity { throw StateError("the test's file server has no identity"); },
                      FileServer::Options {}};
    AppVariant variant;
    FakeDevicePlatform platform;
    FakeReview review;
    RecordingSystemUi ui;
    RecordingLauncher launcher;
    MethodChannels channels;
    SaveDialogDouble dialog;
    FakeNotifications notifications;
    FakeDistributor distributor;
    PushNotif pushNotif {notifications, distributor,
                         PushNotif::Options {.keysFile = dir.filePath(QStringLiteral("support/push/keys.json")),
                                             .bundleRoot = dir.filePath(QStringLiteral("bundles")),
                                             .description = QStringLiteral("tests")}};

    // This system's own implementations, for the rows that check what the desktop does.
    std::unique_ptr<InAppReview> nativeReview = InAppReview::create();
    SystemUi desktopUi;

    LocalStorageService* storage = &store;
    FileServer* fileServer = &files;
    DevicePlatform* device = &platform;
    InAppReview* inAppReview = &review;
    SystemUi* systemUi = &ui;
    PushNotif* push = &pushNotif;
    QString appSupportDir = dir.filePath(QStringLiteral("support"));
    LocalServerUrlSource localServerUrl;
    BrowserOpener browserOpener;
    QStringList appUrlSchemes;
    // Its own link store, on the "appshell" scheme, its time fixed.
    AppLinks links {QStringList {QStringLiteral("appshell")}, channels,
                    [] { return QDateTime(QDate(2026, 3, 7), QTime(9, 41, 7, 215), Qt::UTC); }};

    // What EXIT_APP scheduled and ended with; nothing runs until the test calls `scheduled`.
    std::vector<std::chrono::milliseconds> scheduledDelays;
    std::vector<std::function<void()>> scheduled;
    std::vector<int> endedWith;
};

// A call as the dispatcher hands it to a handler, for tests that call a handler directly: the
// message is decoded from the map as a decoding row decodes it.
inline BridgeCall callOf(BridgeActionFromSdk action, Json map)
{
    BridgeMessage message = BridgeMessage::fromJson(map);
    return BridgeCall {action, std::move(map), std::move(message)};
}
// The same from a message built field by field.
inline BridgeCall callOf(BridgeActionFromSdk action, const BridgeMessage& message)
{
    return BridgeCall {action, message.toJson(), message};
}

// A bridge on the doubles. Every call gets a context made from services() at that moment, so a
// test may point a service elsewhere between calls.
class BridgeFixture : public ::testing::Test, public HandlerDoubles {
public:
    Outcome call(Json args)
    {
        HandlerContext context(bridge, services());
        try {
            return {run(dispatch(context, std::move(args))), std::nullopt};
        } catch (const std::exception& e) {
            return {std::nullopt, std::string(e.what())};
        }
    }
    Outcome callAction(const Json& message) { return call(Json::array({message})); }

    int readyCalls = 0;
    std::vector<Json> navigations;
    std::vector<std::optional<std::string>> closes;
    std::vector<std::string> sdkErrors;
    std::vector<std::optional<std::string>> navColors;
    AppBridge bridge {AppBridge::ScriptRunner {},
                      AppBridge::Callbacks {
                          .onNavigate = [this](Json route) { navigations.push_back(std::move(route)); },
                          .onClose = [this](std::optional<std::string> reason) { closes.push_back(std::move(reason)); },
                          .onReady = [this] { ++readyCalls; },
                          .onSdkError = [this](std::string error) { sdkErrors.push_back(std::move(error)); },
                          .onNavColor = [this](std::optional<std::string> c) { navColors.push_back(std::move(c)); },
                      }};
};

}  // namespace appshell::test
