#include "build_settings.h"
#include "common/errors.h"
#include "platform/desktop_notifications.h"

#include <QCoreApplication>
#include <QCoro/QCoroDBusPendingCall>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

namespace appshell {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
constexpr int kCallTimeoutMs = 3000;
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
        QStringList actions {QStringLiteral("default"), QStringLiteral("Open")};
        if (caps.contains(QStringLiteral("inline-reply")))
            actions << QStringLiteral("inline-reply") << QStringLiteral("Reply");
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
        co_return reply.value();
    }

    void setActivationHandler(ActivationHandler handler) override { m_onActivation = std::move(handler); }
    void setServerResetHandler(std::function<void()> handler) override { m_onReset = std::move(handler); }

private Q_SLOTS:
    void onActivationToken(uint id, const QString& token) { m_tokens.insert(id, token); }
    void onActionInvoked(uint id, const QString& action)
    {
        // "inline-reply" arrives as NotificationReplied, with the text.
        if (action == QLatin1String("inline-reply"))
            return;
        deliver(Activation {id, action, m_tokens.take(id), std::nullopt});
    }
    void onReplied(uint id, const QString& text)
    {
        deliver(Activation {id, QStringLiteral("inline-reply"), m_tokens.take(id), text});
    }
    void onClosed(uint id, uint /*reason*/) { m_tokens.remove(id); }

private:
    // The server's signals, from the first use on (nothing touches the bus before a page asks
    // for notifications). They are matched by path and interface only: naming the service
    // would make Qt look its owner up with a blocking call. Ids that this process did not get
    // from the server mean nothing to its callers.
    void hookSignals()
    {
        if (m_hooked)
            return;
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            return;
        m_hooked = true;
        bus.connect(QString(), kPath, kService, QStringLiteral("ActionInvoked"), this,
                    SLOT(onActionInvoked(uint, QString)));
        bus.connect(QString(), kPath, kService, QStringLiteral("ActivationToken"), this,
                    SLOT(onActivationToken(uint, QString)));
        bus.connect(QString(), kPath, kService, QStringLiteral("NotificationReplied"), this,
                    SLOT(onReplied(uint, QString)));
        bus.connect(QString(), kPath, kService, QStringLiteral("NotificationClosed"), this, SLOT(onClosed(uint, uint)));
        m_watcher = new QDBusServiceWatcher(kService, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] { serverChanged(); });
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
    QDBusServiceWatcher* m_watcher = nullptr;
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
