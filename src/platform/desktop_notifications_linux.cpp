#include "build_settings.h"
#include "common/errors.h"
#include "common/logger.h"
#include "platform/bus_name_owner.h"
#include "platform/desktop_notifications.h"

#include <QCoreApplication>
#include <QCoro/QCoroDBusPendingCall>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingReply>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>
#include <deque>

namespace appshell {

namespace {

const Logger kLog("Notifications");

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kDefaultAction = QStringLiteral("default");
const QString kReplyAction = QStringLiteral("inline-reply");
constexpr int kCallTimeoutMs = 3000;
// The notifications whose actions are remembered; the oldest are forgotten first. A page shows
// a few at a time, so a click on one this far back is not worth keeping memory for.
constexpr size_t kMaxOffered = 512;
// Signals from someone other than the server are logged up to this many times a run: enough to
// see it happen, too few for a flood to fill the log.
constexpr int kMaxIgnoredLogged = 20;
// Long titles and bodies are cut: servers show a few lines anyway, and the bus should not carry
// megabytes on a page's say-so.
constexpr qsizetype kMaxTitleChars = 200;
constexpr qsizetype kMaxBodyChars = 2000;

QString cut(const QString& text, qsizetype max)
{
    if (text.size() <= max)
        return text;
    QString shorter = text.left(max - 1);
    if (!shorter.isEmpty() && shorter.back().isHighSurrogate())
        shorter.chop(1);
    return shorter + QChar(0x2026);
}

// Text for a server that reads markup: every character that markup gives a meaning shown as itself.
QString escapeMarkup(const QString& text)
{
    QString out = text.toHtmlEscaped();
    out.replace(QLatin1Char('\''), QStringLiteral("&#39;"));
    return out;
}

std::string failureText(const QDBusError& error)
{
    const QString name = error.name();
    if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")
        || name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")
        || name == QLatin1String("org.freedesktop.DBus.Error.Spawn.ChildExited")
        || name.startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn.")))
        return "No desktop notification server on the session bus (org.freedesktop.Notifications)";
    if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply")
        || name == QLatin1String("org.freedesktop.DBus.Error.Timeout"))
        return "The desktop notification server did not answer within " + std::to_string(kCallTimeoutMs / 1000) + " s";
    return "The desktop notification server refused the call: " + error.message().toStdString();
}

class FreedesktopNotifications final : public QObject, public DesktopNotifications {
    Q_OBJECT
public:
    QCoro::Task<> probe() override
    {
        hookSignals();
        QCoro::Task<QStringList> caps = capabilities();
        co_await std::move(caps);
    }

    QCoro::Task<uint32_t> show(Request request) override
    {
        hookSignals();
        QPointer<FreedesktopNotifications> self(this);
        QCoro::Task<QStringList> capsTask = capabilities();
        const QStringList caps = co_await std::move(capsTask);
        if (!self)
            throw AppError("The desktop notifications are gone");
        const QString title = cut(request.title, kMaxTitleChars);
        QString body = cut(request.body, kMaxBodyChars);
        // The summary is plain text by the standard (dunst escapes it itself); the body is markup
        // for a server that says "body-markup", and the page's text must show as it is.
        if (caps.contains(QStringLiteral("body-markup")))
            body = escapeMarkup(body);
        QStringList actions {kDefaultAction, QStringLiteral("Open")};
        QStringList offered {kDefaultAction};
        if (caps.contains(kReplyAction)) {
            actions << kReplyAction << QStringLiteral("Reply");
            offered << kReplyAction;
        }
        QVariantMap hints;
        hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(request.urgency == Urgency::low      ? 0
                                                                          : request.urgency == Urgency::normal ? 1
                                                                                                               : 2)));
        if (!request.category.isEmpty())
            hints.insert(QStringLiteral("category"), request.category);
        hints.insert(QStringLiteral("desktop-entry"),
                     QString::fromUtf8(build::appId.data(), qsizetype(build::appId.size())));
        if (!request.imagePath.isEmpty())
            hints.insert(QStringLiteral("image-path"), QUrl::fromLocalFile(request.imagePath).toString());
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
        call << QCoreApplication::applicationName() << uint(request.replacesId) << request.iconName << title << body
             << actions << hints << int(-1);
        QDBusConnection bus = sessionBus();
        const QDBusPendingCall pending = bus.asyncCall(call, kCallTimeoutMs);
        const QDBusPendingReply<uint> reply = co_await pending;
        if (reply.isError())
            throw AppError(failureText(reply.error()));
        const uint id = reply.value();
        if (self)
            self->offer(id, offered);
        co_return id;
    }

    void setActivationHandler(ActivationHandler handler) override { m_onActivation = std::move(handler); }
    void setServerResetHandler(std::function<void()> handler) override { m_onReset = std::move(handler); }

private Q_SLOTS:
    void onActivationToken(uint id, const QString& token, const QDBusMessage& message)
    {
        if (fromServer(message, "ActivationToken") && m_offered.contains(id))
            m_tokens.insert(id, token);
    }
    void onActionInvoked(uint id, const QString& action, const QDBusMessage& message)
    {
        // "inline-reply" arrives as NotificationReplied, with the text.
        if (!fromServer(message, "ActionInvoked") || action == kReplyAction || !offered(id, action))
            return;
        deliver(Activation {id, action, m_tokens.take(id), std::nullopt});
    }
    void onReplied(uint id, const QString& text, const QDBusMessage& message)
    {
        if (!fromServer(message, "NotificationReplied") || !offered(id, kReplyAction))
            return;
        deliver(Activation {id, kReplyAction, m_tokens.take(id), text});
    }
    void onClosed(uint id, uint /*reason*/, const QDBusMessage& message)
    {
        // Its actions stay known (bounded): a server may announce the close before the action.
        if (fromServer(message, "NotificationClosed"))
            m_tokens.remove(id);
    }

private:
    // The server's signals, from the first use on (nothing touches the bus before a page asks
    // for notifications). Any client of the bus can send a signal with the server's path and
    // interface, to everyone or to this process alone, so each one counts only when its sender
    // is the name's current owner, and only for an id and an action this process got from
    // Notify. The owner is followed without a blocking call: its changes as they are announced,
    // and its first value from an asynchronous GetNameOwner (naming the service in connect()
    // would make Qt look it up with a blocking one).
    void hookSignals()
    {
        if (m_hooked)
            return;
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            return;
        m_hooked = true;
        bus.connect(QString(), kPath, kService, QStringLiteral("ActionInvoked"), this,
                    SLOT(onActionInvoked(uint, QString, QDBusMessage)));
        bus.connect(QString(), kPath, kService, QStringLiteral("ActivationToken"), this,
                    SLOT(onActivationToken(uint, QString, QDBusMessage)));
        bus.connect(QString(), kPath, kService, QStringLiteral("NotificationReplied"), this,
                    SLOT(onReplied(uint, QString, QDBusMessage)));
        bus.connect(QString(), kPath, kService, QStringLiteral("NotificationClosed"), this,
                    SLOT(onClosed(uint, uint, QDBusMessage)));
        m_server = new BusNameOwner(this);
        connect(m_server, &BusNameOwner::changed, this, [this] { serverChanged(); });
        QCoro::connect(m_server->follow(bus, kService), this, [] {});
    }

    bool fromServer(const QDBusMessage& message, const char* what)
    {
        if (m_server && m_server->isOwner(message.service()))
            return true;
        if (m_ignoredLogged < kMaxIgnoredLogged) {
            ++m_ignoredLogged;
            kLog.warn(QStringLiteral("Ignored ") + QLatin1String(what) + QStringLiteral(" from ") + message.service()
                      + QStringLiteral(", which is not the notification server"));
        }
        return false;
    }

    bool offered(uint id, const QString& action) const
    {
        const auto it = m_offered.constFind(id);
        return it != m_offered.constEnd() && it->contains(action);
    }

    void offer(uint id, QStringList actions)
    {
        if (!m_offered.contains(id))
            m_offeredOrder.push_back(id);
        m_offered.insert(id, std::move(actions));
        while (m_offeredOrder.size() > kMaxOffered) {
            m_offered.remove(m_offeredOrder.front());
            m_tokens.remove(m_offeredOrder.front());
            m_offeredOrder.pop_front();
        }
    }

    static QDBusConnection sessionBus()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            throw AppError("No D-Bus session bus: desktop notifications need one");
        return bus;
    }

    void deliver(const Activation& activation)
    {
        if (m_onActivation)
            m_onActivation(activation);
    }

    void serverChanged()
    {
        m_capabilities.reset();
        m_tokens.clear();
        m_offered.clear();
        m_offeredOrder.clear();
        if (m_onReset)
            m_onReset();
    }

    // The server's capabilities, asked once per server.
    QCoro::Task<QStringList> capabilities()
    {
        if (m_capabilities) {
            QStringList known = *m_capabilities;  // a copy: QCoro 0.8 moves from a co_return lvalue
            co_return known;
        }
        QPointer<FreedesktopNotifications> self(this);
        QDBusConnection bus = sessionBus();
        QDBusMessage call =
            QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("GetCapabilities"));
        const QDBusPendingCall pending = bus.asyncCall(call, kCallTimeoutMs);
        const QDBusPendingReply<QStringList> reply = co_await pending;
        if (reply.isError())
            throw AppError(failureText(reply.error()));
        QStringList caps = reply.value();
        if (self)
            m_capabilities = caps;
        co_return caps;
    }

    bool m_hooked = false;
    BusNameOwner* m_server = nullptr;  // the notification server's owner, once hooked
    // The server's unique name (":1.42"); empty while it is not known or there is none.
    int m_ignoredLogged = 0;
    // The actions offered with each notification that Notify answered, by the server's id.
    QHash<uint, QStringList> m_offered;
    std::deque<uint> m_offeredOrder;
    std::optional<QStringList> m_capabilities;
    QHash<uint, QString> m_tokens;
    ActivationHandler m_onActivation;
    std::function<void()> m_onReset;
};

}  // namespace

std::unique_ptr<DesktopNotifications> DesktopNotifications::create()
{
    return std::make_unique<FreedesktopNotifications>();
}

}  // namespace appshell

#include "desktop_notifications_linux.moc"
