/*
 * Runs the shell's side of push messaging and local notifications for the page. PushNotif loads or
 * creates the receiver keys from the keys file on a pool thread and registers with a push
 * distributor for an endpoint. It turns that endpoint and the public keys into the subscription
 * token the page sends its server. Incoming messages are decrypted, de-duplicated by id and
 * emitted to the page, and are also shown on the desktop while the window is not active. Each
 * notification shown is remembered by its server id, so a click routes back to the push message or
 * the page's tap handler.
 */
#include "services/push_notif.h"

#include "common/file_util.h"
#include "common/logger.h"
#include "common/path_util.h"
#include "common/signal_wait.h"
#include "platform/desktop_notifications.h"
#include "platform/push_distributor.h"
#include "services/pool_thread_crypto.h"
#include "services/push_message.h"
#include "services/sdk_manager.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QUuid>
#include <QtConcurrent>

namespace appshell {

namespace {

const Logger kLog("PushNotif");

// Enough for every notification a session shows; the oldest ids are forgotten first.
constexpr size_t kMaxRemembered = 512;
// Message ids already delivered, against a message handed over twice (a replay, or a
// distributor that retries); the oldest are forgotten first.
constexpr size_t kMaxSeenMessageIds = 1024;

// Thrown as no-app by every push call made before initializeApp, through requireApp.
const char* const kNoApp = "No push app has been initialized: call INIT_FIREBASE_APP first";
QString noTopicsText(const QString& topic)
{
    return QStringLiteral("Push topics are not supported here (topic \"") + topic
           + QStringLiteral("\"): Web Push has no topics, so the application server must keep its own lists");
}

// The connector's secrets, its connection token and the distributor it registered with, as kept
// in the keys file.
struct StoredKeys {
    web_push::ReceiverKeys keys;
    QString token;
    // Empty when no distributor was chosen. writeKeys then leaves the key out, and readKeys reads
    // the missing key back as empty.
    QString distributor;
};

void writeKeys(QString path, StoredKeys stored)
{
    // The three keys are stored as base64url texts under the same names readKeys reads back.
    Json file = {{"token", toStd(stored.token)},
                 {"privateKey", toStd(web_push::toBase64Url(stored.keys.privateKey))},
                 {"publicKey", toStd(web_push::toBase64Url(stored.keys.publicKey))},
                 {"auth", toStd(web_push::toBase64Url(stored.keys.authSecret))}};
    if (!stored.distributor.isEmpty())
        file["distributor"] = toStd(stored.distributor);
    ensurePrivateFolder(QFileInfo(path).absolutePath());
    // New files are 0600 (writeFileAtomic), in a 0700 folder.
    writeFileAtomic(path, QByteArray::fromStdString(dumpJson(file)));
}

// The keys an earlier run stored; nothing when there is no file or it cannot be read.
std::optional<StoredKeys> readKeys(QString path)
{
    // Gives nothing for a missing file, JSON that is not an object, an empty token, keys that
    // keysAreValid rejects, or a decode that throws. The caller cannot tell these cases apart.
    if (!QFileInfo::exists(path))
        return std::nullopt;
    const auto stored = parseJson(readFile(path));
    if (stored && stored->is_object()) {
        try {
            StoredKeys loaded;
            loaded.token = toQString(stored->value("token", std::string()));
            loaded.keys.privateKey = web_push::fromBase64Url(toQString(stored->value("privateKey", std::string())));
            loaded.keys.publicKey = web_push::fromBase64Url(toQString(stored->value("publicKey", std::string())));
            loaded.keys.authSecret = web_push::fromBase64Url(toQString(stored->value("auth", std::string())));
            loaded.distributor = toQString(stored->value("distributor", std::string()));
            if (!loaded.token.isEmpty() && web_push::keysAreValid(loaded.keys))
                return loaded;
        } catch (const std::exception&) {
            // Unreadable: the caller decides (made anew on the page's request).
        }
    }
    return std::nullopt;
}

StoredKeys loadOrCreateKeys(QString path)
{
    // Runs on a pool thread. It gives either the stored keys or new ones written before returning;
    // a write failure throws out of the pool task.
    if (auto loaded = readKeys(path))
        return std::move(*loaded);
    // Unreadable: made anew. Subscriptions handed out before stop working.
    if (QFileInfo::exists(path))
        kLog.warn(QStringLiteral("Push keys file unreadable: new keys are made"));
    StoredKeys made;
    made.keys = web_push::generateReceiverKeys();
    // A new random UUID without braces. It becomes the token given to registerApp and acceptToken.
    made.token = QUuid::createUuid().toString(QUuid::WithoutBraces);
    writeKeys(path, made);
    return made;
}

bool looksLikeIconName(const QString& icon)
{
    // A freedesktop-style name starts with a letter or digit, then letters, digits or _ . + -.
    // "mail-unread" matches; "@mipmap/ic_launcher" and "icons/bell.png" do not.
    static const QRegularExpression name(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9_.+-]*$"));
    return name.match(icon).hasMatch();
}

bool isImageFile(const QString& path)
{
    // Judged by suffix only, in any case: "Bell.PNG" counts, while an image without a suffix does
    // not.
    const QString suffix = QFileInfo(path).suffix().toLower();
    return suffix == QLatin1String("png") || suffix == QLatin1String("svg") || suffix == QLatin1String("jpg")
           || suffix == QLatin1String("jpeg") || suffix == QLatin1String("gif") || suffix == QLatin1String("webp");
}

}  // namespace

QString PushNotif::PushApp::projectId() const { return toQString(options.value("projectId", std::string())); }

PushNotif::PushNotif(DesktopNotifications& notifications, PushDistributor& distributor, Options options,
                     QObject* parent)
    : QObject(parent), m_notifications(notifications), m_distributor(distributor), m_options(std::move(options))
{
    // Each handler holds a QPointer, so a callback that arrives after destruction does nothing.
    QPointer<PushNotif> self(this);
    m_notifications.setActivationHandler([self](const DesktopNotifications::Activation& a) {
        if (self)
            self->onActivation(a.id, a.actionKey, a.activationToken, a.input);
    });
    m_notifications.setServerResetHandler([self] {
        if (self)
            self->forgetServerIds();
    });
    m_distributor.setHandlers(PushDistributor::Handlers {
        .onMessage =
            [self](QByteArray body, QString id) {
                if (self)
                    self->receive(body, id);
            },
        .onEndpoint =
            [self](QString endpoint) {
                // Kept for ensureRegistered, which hands it out instead of registering again.
                if (self)
                    self->m_endpoint = endpoint;
            },
        .onUnregistered =
            [self] {
                if (self) {
                    // Dropping the endpoint makes the next ensureRegistered register afresh.
                    self->m_endpoint.reset();
                    kLog.warn(QStringLiteral(
                        "The push distributor dropped the registration; the next token request registers again"));
                }
            },
    });
}

PushNotif::~PushNotif()
{
    // Cleared so that neither object keeps a handler that reaches into this one after it is gone.
    m_notifications.setActivationHandler({});
    m_notifications.setServerResetHandler({});
    m_distributor.setHandlers({});
}

// --- push service ---

std::vector<PushNotif::PushApp> PushNotif::apps() const
{
    // At most one app exists, the default one.
    if (m_app)
        return {*m_app};
    return {};
}

void PushNotif::requireApp() const
{
    if (!m_app)
        throw PushServiceError("no-app", kNoApp);
}

PushNotif::PushApp PushNotif::defaultApp() const
{
    requireApp();
    return *m_app;
}

QCoro::Task<PushNotif::PushApp> PushNotif::initializeApp(Json options)
{
    if (m_app)
        throw PushServiceError("duplicate-app", "The default push app already exists (duplicate-app)");
    QPointer<PushNotif> self(this);
    // A read started by startListening is awaited first, so an earlier run's keys are used instead
    // of a second file read racing it.
    if (m_readingStored) {
        // The keys of an earlier run are being read: they are the ones to use.
        QFuture<void> reading = *m_readingStored;
        co_await reading;
        if (!self)
            throw StateError("PushNotif is gone");
        // Checked again after the wait, since another call may have made the app meanwhile.
        if (m_app)
            throw PushServiceError("duplicate-app", "The default push app already exists (duplicate-app)");
    }
    if (m_loading) {
        // Another call is making the default app: it wins, this one finds it made.
        QFuture<void> other = *m_loading;
        co_await other;
        throw PushServiceError("duplicate-app", "The default push app already exists (duplicate-app)");
    }
    // Keys are already in memory (from readStoredKeys or an earlier load), so the app is made at
    // once without touching the file.
    if (m_keys) {
        m_app = PushApp {QString::fromLatin1(kDefaultAppName), std::move(options)};
        PushApp made = *m_app;  // a copy: QCoro 0.8 moves from an lvalue given to co_return
        co_return made;
    }
    // The keys file is read (or written) off the event loop.
    QFuture<StoredKeys> loading = QtConcurrent::run([path = m_options.keysFile] {
        const PoolThreadCrypto poolThread;
        return loadOrCreateKeys(path);
    });
    // Published before the await so that a concurrent initializeApp or readStoredKeys sees a load
    // in progress.
    m_loading = QFuture<void>(loading);
    std::optional<StoredKeys> loaded;
    // The failure is held until self is checked, so a destroyed object is reported as gone.
    // m_loading is cleared before the rethrow so that a later call can try again.
    std::exception_ptr failure;
    try {
        loaded = co_await loading;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        throw StateError("PushNotif is gone");
    m_loading.reset();
    if (failure)
        std::rethrow_exception(failure);
    StoredKeys stored = std::move(*loaded);
    m_keys = std::move(stored.keys);
    m_token = stored.token;
    m_storedDistributor = stored.distributor;
    // The stored distributor is handed back so that registration goes to the same one as the last
    // run.
    m_distributor.setChosenDistributor(stored.distributor);
    m_app = PushApp {QString::fromLatin1(kDefaultAppName), std::move(options)};
    PushApp made = *m_app;  // a copy: QCoro 0.8 moves from an lvalue given to co_return
    co_return made;
}

QCoro::Task<> PushNotif::startListening()
{
    // Synchronous, before anything else of the start: the bus name may be taken right after.
    m_distributor.exportConnector();
    // readStoredKeys returns at once when keys are loaded or a load is running.
    return readStoredKeys();
}

QCoro::Task<> PushNotif::readStoredKeys()
{
    // Keys are loaded or being loaded, so the distributor gets the current token now. While a load
    // runs, m_token may not be set yet.
    if (m_keys || m_loading || m_readingStored) {
        m_distributor.acceptToken(m_token);
        co_return;
    }
    QPointer<PushNotif> self(this);
    QFuture<std::optional<StoredKeys>> reading = QtConcurrent::run([path = m_options.keysFile] {
        const PoolThreadCrypto poolThread;
        return readKeys(path);
    });
    m_readingStored = QFuture<void>(reading);
    std::optional<StoredKeys> stored;
    try {
        stored = co_await reading;
    } catch (...) {
        // A read failure only logs. stored stays empty, and the distributor is given an empty
        // token below.
        kLog.warn(QStringLiteral("Push keys not read: ") + errorTextQ(std::current_exception()));
    }
    if (!self)
        co_return;
    m_readingStored.reset();
    // initializeApp may have loaded keys while this read ran. Those win, and the stored ones are
    // dropped.
    if (stored && !m_keys) {
        m_keys = std::move(stored->keys);
        m_token = stored->token;
        m_storedDistributor = stored->distributor;
        m_distributor.setChosenDistributor(stored->distributor);
        kLog.info(QStringLiteral("Push keys of an earlier run loaded: messages are heard from now on"));
    }
    m_distributor.acceptToken(m_keys ? m_token : QString());
}

QCoro::Task<QString> PushNotif::ensureRegistered()
{
    requireApp();
    QPointer<PushNotif> self(this);
    // One registration at a time: the page's token request that comes while the start of the run
    // renews the registration takes that one's endpoint. Registering twice would have the
    // distributor call back twice, and it may hand out a new endpoint each time.
    while (m_registering) {
        QCoro::Task<bool> waiting = nextSignal(this, &PushNotif::registrationSettled);
        co_await std::move(waiting);
        if (!self)
            throw StateError("PushNotif is gone");
    }
    // A known endpoint, from an earlier registration or from onEndpoint, is reused without calling
    // the distributor.
    if (m_endpoint) {
        QString known = *m_endpoint;  // a copy: QCoro 0.8 moves from an lvalue given to co_return
        co_return known;
    }
    // Ends the registration on every way out, a failure included: the next waiter then tries
    // for itself.
    struct Registering {
        // The QPointer lets the destructor skip an owner that is gone. The signal wakes every
        // waiter in the loop above, and the next one then registers for itself.
        QPointer<PushNotif> owner;
        explicit Registering(PushNotif* p) : owner(p) { owner->m_registering = true; }
        ~Registering()
        {
            if (!owner)
                return;
            owner->m_registering = false;
            Q_EMIT owner->registrationSettled(QPrivateSignal());
        }
        Registering(const Registering&) = delete;
        Registering& operator=(const Registering&) = delete;
    } hold(this);
    QCoro::Task<QString> registering = m_distributor.registerApp(m_token, m_options.description);
    QString endpoint = co_await std::move(registering);
    // If the object was destroyed during registration, the caller still gets the endpoint, but it
    // is not stored.
    if (!self)
        co_return endpoint;
    m_endpoint = endpoint;
    // The distributor goes into the keys file beside the token: a later run registers with it
    // only, whichever other names appear on the bus.
    const QString chosen = m_distributor.chosenDistributor();
    // Saved only when the distributor changed and keys exist, by rewriting the whole file with the
    // same keys and token. m_storedDistributor is set first, so a failed save is not retried for
    // the same name.
    if (chosen != m_storedDistributor && m_keys) {
        m_storedDistributor = chosen;
        try {
            QFuture<void> saving =
                QtConcurrent::run(writeKeys, m_options.keysFile, StoredKeys {*m_keys, m_token, chosen});
            co_await saving;
        } catch (...) {
            kLog.warn(QStringLiteral("The push distributor was not kept with the keys: ")
                      + errorTextQ(std::current_exception()));
        }
    }
    co_return endpoint;
}

QCoro::Task<> PushNotif::resumeRegistration()
{
    try {
        // Like ensureRegistered, but it never throws: any failure, no-app included, is only
        // logged.
        QCoro::Task<QString> registering = ensureRegistered();
        co_await std::move(registering);
    } catch (...) {
        kLog.warn(QStringLiteral("Push registration not resumed: ") + errorTextQ(std::current_exception()));
    }
}

QCoro::Task<std::optional<QString>> PushNotif::getToken()
{
    requireApp();
    QPointer<PushNotif> self(this);
    QCoro::Task<QString> registering = ensureRegistered();
    const QString endpoint = co_await std::move(registering);
    if (!self || !m_keys)
        throw StateError("PushNotif is gone");
    // The Web Push subscription the application server needs: the endpoint plus the receiver's
    // p256dh public key and auth secret, both base64url.
    const Json subscription = {{"endpoint", toStd(endpoint)},
                               {"keys",
                                {{"p256dh", toStd(web_push::toBase64Url(m_keys->publicKey))},
                                 {"auth", toStd(web_push::toBase64Url(m_keys->authSecret))}}}};
    co_return dumpJsonQ(subscription);
}

QCoro::Task<> PushNotif::subscribeToTopic(QString topic)
{
    requireApp();
    // Both topic calls check for the app first, so no-app is reported before unsupported.
    throw PushServiceError("unsupported", toStd(noTopicsText(topic)));
    co_return;
}

QCoro::Task<> PushNotif::unsubscribeFromTopic(QString topic)
{
    requireApp();
    throw PushServiceError("unsupported", toStd(noTopicsText(topic)));
    co_return;
}

QCoro::Task<std::optional<Json>> PushNotif::initialMessage()
{
    requireApp();
    // Once taken, the initial message is never set again. onActivation stores one only while
    // m_initialTaken is false, so a later click either goes through messageOpenedApp or is
    // dropped.
    m_initialTaken = true;
    std::optional<Json> message = std::exchange(m_initialMessage, std::nullopt);
    co_return message;
}

QCoro::Task<QString> PushNotif::requestPermission(bool, bool, bool)
{
    requireApp();
    // Always reports authorized; the three flags are ignored.
    co_return QStringLiteral("authorized");
}

void PushNotif::receive(const QByteArray& body, const QString& distributorId)
{
    Json message;
    try {
        // A message that arrives before keys exist is dropped with a warning, as is one that fails
        // to decrypt or parse.
        if (!m_keys)
            throw StateError("no push keys loaded");
        // A message is at most a few kilobytes: decrypting it takes well under a millisecond,
        // less than a hop to a worker thread would.
        message = messageMapFromPayload(web_push::decrypt(body, *m_keys), distributorId);
    } catch (...) {
        kLog.warn(QStringLiteral("Push message dropped: ") + errorTextQ(std::current_exception()));
        return;
    }
    // Only non-empty text ids are de-duplicated; a message without an id is always delivered.
    if (const Json& id = message["messageId"]; id.is_string() && !id.get<std::string>().empty()) {
        const QString key = toQString(id.get<std::string>());
        if (m_seenMessageIds.contains(key)) {
            kLog.warn(QStringLiteral("Push message dropped: its id was delivered before"));
            return;
        }
        m_seenMessageIds.insert(key);
        m_seenOrder.push_back(key);
        // Keeps the last 1024 ids in arrival order. The 1025th new id evicts the first, which
        // would then be accepted again.
        if (m_seenOrder.size() > kMaxSeenMessageIds) {
            m_seenMessageIds.remove(m_seenOrder.front());
            m_seenOrder.pop_front();
        }
    }
    Q_EMIT foregroundMessage(message);
    // The page always gets the message. A desktop notification is added when the window is not
    // active, or there is no isActive callback, and the message has a title or body.
    const bool active = m_window.isActive && m_window.isActive();
    if (!active && notificationText(message))
        QCoro::connect(showPushNotification(std::move(message)), this, [] {});
}

QCoro::Task<> PushNotif::showPushNotification(Json message)
{
    QPointer<PushNotif> self(this);
    try {
        const auto text = notificationText(message);
        DesktopNotifications::Request request;
        // receive checks notificationText before calling this, so text holds a value here.
        request.title = text->title;
        request.body = text->body;
        // Push notifications use the local default icon once initializeLocalNotifications has set
        // one, otherwise the application's icon. The android channelId becomes the category, and
        // urgency is left at the request's default.
        if (!m_defaultIcon.isEmpty()) {
            const Icon icon = resolveIcon(m_defaultIcon);
            request.iconName = icon.name;
            request.imagePath = icon.imagePath;
        } else {
            request.iconName = m_options.appIcon;
        }
        const Json android = message["notification"].value("android", Json());
        if (android.is_object() && android.value("channelId", Json()).is_string())
            request.category = toQString(android["channelId"].get<std::string>());
        QCoro::Task<std::uint32_t> showing = m_notifications.show(std::move(request));
        const std::uint32_t serverId = co_await std::move(showing);
        // Remembered with the whole message, so a click can hand it back through messageOpenedApp
        // or initialMessage.
        if (self)
            remember(serverId, Shown {.fromPush = true, .message = std::move(message)});
    } catch (...) {
        kLog.warn(QStringLiteral("Push notification not shown: ") + errorTextQ(std::current_exception()));
    }
}

// --- local notifications ---

QCoro::Task<> PushNotif::initializeLocalNotifications(QString defaultIcon, std::optional<NotificationChannel> channel,
                                                      TapHandler onTap)
{
    QPointer<PushNotif> self(this);
    QCoro::Task<> probing = m_notifications.probe();
    // The desktop service is probed before any state changes, so a failed probe leaves local
    // notifications uninitialized.
    co_await std::move(probing);
    if (!self)
        throw StateError("PushNotif is gone");
    m_defaultIcon = defaultIcon;
    m_onTap = std::move(onTap);
    // A call without a channel keeps the previous default channel.
    if (channel)
        m_defaultChannel = std::move(channel);
    m_localReady = true;
    kLog.info(QStringLiteral("Local notifications initialized (icon=") + defaultIcon + QStringLiteral(")"));
}

std::optional<PushNotif::Icon> PushNotif::iconOf(const QString& icon) const
{
    // A plain icon name comes first. A name ending like an image file is treated as a path
    // instead, so "bell.png" is looked up in the bundles.
    if (looksLikeIconName(icon) && !isImageFile(icon))
        return Icon {icon, {}};
    // An image file of a bundle, named relative to the bundles' root ("<folder>/icons/bell.png").
    const auto segments = containedSegments(icon);
    const QString root = normalizedAbsolute(QFileInfo(m_options.bundleRoot).absoluteFilePath());
    if (segments && !segments->isEmpty() && isImageFile(icon)) {
        const QString path = root + QLatin1Char('/') + segments->join(QLatin1Char('/'));
        // The joined path must be a regular file and pass resolvesInside against the normalized
        // bundle root; otherwise there is no icon.
        if (QFileInfo(path).isFile() && resolvesInside(path, root))
            return Icon {{}, path};
    }
    return std::nullopt;
}

PushNotif::Icon PushNotif::resolveIcon(const QString& icon) const
{
    // A name that is neither (a phone's resource name such as "@mipmap/ic_launcher", a file that
    // is not in the bundles) costs the notification its icon, never the notification itself.
    if (const std::optional<Icon> named = iconOf(icon))
        return *named;
    // The default icon is tried only for a different name, so a bad default goes straight to the
    // application's icon.
    if (icon != m_defaultIcon) {
        if (const std::optional<Icon> fallback = iconOf(m_defaultIcon)) {
            kLog.warn(QStringLiteral("Icon '") + icon
                      + QStringLiteral("' is neither a freedesktop icon name nor an image in the bundles: using the "
                                       "default icon '")
                      + m_defaultIcon + QStringLiteral("'"));
            return *fallback;
        }
    }
    kLog.warn(QStringLiteral("Icon '") + icon
              + QStringLiteral("' is neither a freedesktop icon name nor an image in the bundles: using the "
                               "application's icon '")
              + m_options.appIcon + QStringLiteral("'"));
    return Icon {m_options.appIcon, {}};
}

QCoro::Task<> PushNotif::show(ShowRequest request)
{
    // The channel first: a page that never named one learns that before anything else.
    const std::optional<QString> channelId = request.channelId  ? request.channelId
                                             : m_defaultChannel ? std::optional<QString>(m_defaultChannel->id)
                                                                : std::nullopt;
    const std::optional<QString> channelName = request.channelName ? request.channelName
                                               : m_defaultChannel  ? std::optional<QString>(m_defaultChannel->name)
                                                                   : std::nullopt;
    if (!channelId || !channelName)
        throw AppError(kNoChannelText);
    if (!m_localReady)
        throw StateError("Local notifications are not initialized: call INIT_LOCAL_NOTIFICATIONS first");
    // Only the default channel has a known importance. Any other channel id is shown at high,
    // which urgencyOf maps to normal.
    const Importance importance =
        m_defaultChannel && m_defaultChannel->id == *channelId ? m_defaultChannel->importance : Importance::high;
    const Icon icon = resolveIcon(request.iconResName);

    DesktopNotifications::Request shown;
    // Reusing a page id replaces its earlier notification: the server id shown for it becomes
    // replacesId, or 0 when there is none.
    shown.replacesId = m_serverIdOf.value(request.id, 0);
    shown.title = request.title.value_or(QString());
    shown.body = request.body.value_or(QString());
    shown.iconName = icon.name;
    shown.imagePath = icon.imagePath;
    shown.urgency = urgencyOf(importance);
    shown.category = *channelId;
    QPointer<PushNotif> self(this);
    QCoro::Task<std::uint32_t> showing = m_notifications.show(std::move(shown));
    const std::uint32_t serverId = co_await std::move(showing);
    if (!self)
        co_return;
    // Page notifications keep their page id and payload for the tap handler.
    remember(serverId, Shown {.fromPush = false, .pageId = request.id, .payload = request.payload});
}

void PushNotif::remember(std::uint32_t serverId, Shown shown)
{
    if (!shown.fromPush) {
        // The page's id now names this notification only.
        const auto previous = m_serverIdOf.constFind(shown.pageId);
        // If the server gave a new id for the same page id, the old entry is dropped, so a click
        // on the old notification is ignored.
        if (previous != m_serverIdOf.constEnd() && *previous != serverId)
            m_shown.remove(*previous);
        m_serverIdOf.insert(shown.pageId, serverId);
    }
    // An id shown again keeps its place in the age order; only its entry is replaced.
    if (!m_shown.contains(serverId))
        m_shownOrder.push_back(serverId);
    m_shown.insert(serverId, std::move(shown));
    // Past 512 entries the oldest are evicted. A page id's mapping is removed only if it still
    // points at the evicted server id.
    while (m_shownOrder.size() > kMaxRemembered) {
        const std::uint32_t oldest = m_shownOrder.front();
        m_shownOrder.pop_front();
        const auto it = m_shown.constFind(oldest);
        if (it != m_shown.constEnd() && !it->fromPush && m_serverIdOf.value(it->pageId) == oldest)
            m_serverIdOf.remove(it->pageId);
        m_shown.remove(oldest);
    }
}

void PushNotif::forgetServerIds()
{
    // Called from the server reset handler. Afterwards old server ids match nothing, and
    // replacesId starts again from 0.
    m_shown.clear();
    m_shownOrder.clear();
    m_serverIdOf.clear();
}

void PushNotif::onActivation(std::uint32_t serverId, const QString& actionKey, const QString& token,
                             const std::optional<QString>& input)
{
    // Every notification server signal reaches every client: only ids this shell showed count.
    const auto it = m_shown.constFind(serverId);
    if (it == m_shown.constEnd())
        return;
    // Copied, so the entry stays intact even if a signal receiver or the tap handler calls back
    // into this object.
    const Shown shown = *it;
    if (m_window.raiseAndActivate)
        m_window.raiseAndActivate(token);
    if (shown.fromPush) {
        // A click on a push notification goes to a connected messageOpenedApp listener. If there
        // is none, the first click before initialMessage is read is kept for it.
        if (isSignalConnected(QMetaMethod::fromSignal(&PushNotif::messageOpenedApp)))
            Q_EMIT messageOpenedApp(shown.message);
        else if (!m_initialMessage && !m_initialTaken)
            m_initialMessage = shown.message;
        return;
    }
    if (m_onTap)
        m_onTap(
            Tap {.id = shown.pageId,
                 .actionId = actionKey == QLatin1String("default") ? std::nullopt : std::optional<QString>(actionKey),
                 .input = input,
                 .payload = shown.payload});
}

}  // namespace appshell
