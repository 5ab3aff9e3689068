// PushNotif: push messages and desktop notifications for the page.
//
// The push side speaks Web Push: the shell is a UnifiedPush connector (PushDistributor), its
// token is the standard Web Push subscription (endpoint and keys), and each message is decrypted
// here and turned into a message map (push_message.h). There is one app, "[DEFAULT]", made by
// initializeApp() with the page's options; topics have no counterpart in Web Push.
//
// The notification side shows notifications through the desktop's notification server
// (DesktopNotifications) and maps the server's ids back to the page's: a click raises the window
// and reaches the page as a tap, or, for a notification made from a push message, as an opened
// message.
#pragma once

#include "common/errors.h"
#include "common/json.h"
#include "common/settings.h"
#include "services/notification_channel.h"
#include "services/web_push_crypto.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace appshell {

class DesktopNotifications;
class PushDistributor;

// A failure of the push service, with its code ("no-app", "duplicate-app", "unsupported",
// "unavailable").
class PushServiceError : public AppError {
public:
    PushServiceError(std::string code, const std::string& text) : AppError(text), m_code(std::move(code)) {}
    const std::string& code() const { return m_code; }

private:
    std::string m_code;
};

class PushNotif : public QObject {
    Q_OBJECT
public:
    struct Options {
        // The connector's keys and token, 0600; created on the first initializeApp().
        QString keysFile;
        // Image files given as icons must lie inside this folder (the bundles' root).
        QString bundleRoot;
        // Shown by distributors next to the registration.
        QString description;
        // The application's own icon (its freedesktop name): the icon of a notification whose
        // own icon and the default icon are both unusable.
        QString appIcon = settings::appId();
    };

    struct PushApp {
        QString name;
        Json options;  // the page's app options, texts only
        QString projectId() const;
    };

    struct ShowRequest {
        std::int32_t id = 0;
        std::optional<QString> title;
        std::optional<QString> body;
        std::optional<QString> channelId;
        std::optional<QString> channelName;
        std::optional<QString> channelDescription;
        QString iconResName;
        std::optional<QString> payload;
    };

    struct Tap {
        std::int64_t id = -1;
        std::optional<QString> actionId;  // null for a click on the notification itself
        std::optional<QString> input;
        std::optional<QString> payload;
    };
    using TapHandler = std::function<void(const Tap&)>;

    // What the window tells the service; without it the window counts as inactive and a click
    // raises nothing.
    struct WindowHooks {
        std::function<bool()> isActive;
        std::function<void(const QString& activationToken)> raiseAndActivate;
    };

    static constexpr const char* kDefaultAppName = "[DEFAULT]";
    static constexpr const char* kNoChannelText =
        "No notification channel configured. Pass channelId/channelName or call initializeLocalNotifications with a "
        "channel first.";

    PushNotif(DesktopNotifications& notifications, PushDistributor& distributor, Options options,
              QObject* parent = nullptr);
    ~PushNotif() override;

    void setWindowHooks(WindowHooks hooks) { m_window = std::move(hooks); }

    // --- push service ---
    // The apps that exist: none, or the default app.
    std::vector<PushApp> apps() const;
    // Throws PushServiceError "no-app" before initializeApp().
    PushApp defaultApp() const;
    // Makes the default app with `options` (a JSON object of texts) and loads or creates the
    // connector's keys. Throws PushServiceError "duplicate-app" when it exists already.
    QCoro::Task<PushApp> initializeApp(Json options);
    // Start of a run: the connector listens on the bus at once, and the keys and token of an
    // earlier run are read (never made) without waiting for initializeApp(), so that a message
    // that arrives before the page, or without one (a shell the bus started for the message), is
    // decrypted and shown. Messages that arrive while the keys are read wait for them. Never
    // throws; without stored keys messages are dropped until initializeApp().
    QCoro::Task<> startListening();
    // Registers with the distributor in the background, so that messages arrive from the start
    // of a run, before (or without) a token request. Never throws: a failure is logged.
    QCoro::Task<> resumeRegistration();
    // The Web Push subscription as JSON text: {"endpoint", "keys": {"p256dh", "auth"}}.
    QCoro::Task<std::optional<QString>> getToken();
    QCoro::Task<> subscribeToTopic(QString topic);
    QCoro::Task<> unsubscribeFromTopic(QString topic);
    // The message whose notification was opened before anything listened for opened messages;
    // handed out once.
    QCoro::Task<std::optional<Json>> initialMessage();
    // "authorized": a desktop has no permission to ask for.
    QCoro::Task<QString> requestPermission(bool alert, bool badge, bool sound);

    // A message as the distributor delivers it: decrypted, mapped and published; a message that
    // cannot be decrypted or read is logged and dropped.
    void receive(const QByteArray& body, const QString& distributorId);

    // --- local notifications ---
    // Checks that a notification server answers, then keeps the icon, the tap handler and, when
    // given, the default channel. Throws the server's failure text (the channel is then kept).
    QCoro::Task<> initializeLocalNotifications(QString defaultIcon, std::optional<NotificationChannel> channel,
                                               TapHandler onTap);
    std::optional<NotificationChannel> defaultChannel() const { return m_defaultChannel; }
    // Shows (or, for an id shown before, replaces) a notification. Throws AppError with
    // kNoChannelText without a channel, then StateError before initializeLocalNotifications(), or
    // the server's failure text. An icon that is neither a freedesktop icon name nor an image
    // file inside the bundles falls back to the default icon, then to the application's icon.
    QCoro::Task<> show(ShowRequest request);

Q_SIGNALS:
    void foregroundMessage(const appshell::Json& message);
    void messageOpenedApp(const appshell::Json& message);
    // A registration with the distributor ended, well or not.
    void registrationSettled(QPrivateSignal);

private:
    struct Shown {
        bool fromPush = false;
        std::int32_t pageId = 0;
        std::optional<QString> payload;
        Json message;  // for a push notification
    };
    struct Icon {
        QString name;
        QString imagePath;
    };

    void requireApp() const;
    // The icon `icon` names, when it is a freedesktop icon name or an image file in the bundles.
    std::optional<Icon> iconOf(const QString& icon) const;
    // `icon`, else the default icon, else the application's icon (logged).
    Icon resolveIcon(const QString& icon) const;
    void onActivation(std::uint32_t serverId, const QString& actionKey, const QString& token,
                      const std::optional<QString>& input);
    void remember(std::uint32_t serverId, Shown shown);
    void forgetServerIds();
    QCoro::Task<> showPushNotification(Json message);
    QCoro::Task<QString> ensureRegistered();
    QCoro::Task<> readStoredKeys();

    DesktopNotifications& m_notifications;
    PushDistributor& m_distributor;
    Options m_options;
    WindowHooks m_window;

    std::optional<PushApp> m_app;
    // The keys being read or made for the first initializeApp(); a call that overlaps it waits
    // for the same work instead of writing the keys file a second time.
    std::optional<QFuture<void>> m_loading;
    // The stored keys being read by startListening(); initializeApp() waits for it.
    std::optional<QFuture<void>> m_readingStored;
    std::optional<web_push::ReceiverKeys> m_keys;
    QString m_token;                 // the connection token the distributor knows us by
    QString m_storedDistributor;     // the distributor in the keys file
    QSet<QString> m_seenMessageIds;  // of delivered messages, the newest kMaxSeenMessageIds
    std::deque<QString> m_seenOrder;
    std::optional<QString> m_endpoint;
    // A registration is under way; another caller waits for it instead of registering again.
    bool m_registering = false;
    std::optional<Json> m_initialMessage;
    bool m_initialTaken = false;

    bool m_localReady = false;
    QString m_defaultIcon;
    std::optional<NotificationChannel> m_defaultChannel;
    TapHandler m_onTap;
    QHash<std::uint32_t, Shown> m_shown;              // server id -> what it shows
    std::deque<std::uint32_t> m_shownOrder;           // oldest first, to bound m_shown
    QHash<std::int32_t, std::uint32_t> m_serverIdOf;  // page id -> server id
};

}  // namespace appshell
