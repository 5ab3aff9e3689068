#include "common/errors.h"
#include "common/logger.h"
#include "platform/desktop_application.h"
#include "platform/push_distributor.h"

#include <QCoro/QCoroDBusPendingCall>
#include <QCoro/QCoroSignal>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingReply>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>
#include <chrono>
#include <optional>
#include <vector>

namespace appshell {

namespace {

const Logger kLog("PushNotif");

const QString kConnectorPath = QStringLiteral("/org/unifiedpush/Connector");
const QString kDistributorPath = QStringLiteral("/org/unifiedpush/Distributor");
const QString kDistributorPrefix = QStringLiteral("org.unifiedpush.Distributor.");
const QString kDistributor1 = QStringLiteral("org.unifiedpush.Distributor1");
const QString kDistributor2 = QStringLiteral("org.unifiedpush.Distributor2");
constexpr int kCallTimeoutMs = 3000;
constexpr std::chrono::milliseconds kEndpointWait {10'000};
// Messages held while the stored token is read at start: a distributor delivers what it queued
// for us right after the bus starts us, rarely more than a handful.
constexpr size_t kMaxHeld = 16;

const char* const kNoDistributor =
    "No UnifiedPush distributor on the session bus: push messages need one (a D-Bus service named "
    "org.unifiedpush.Distributor.*)";

QDBusConnection sessionBus()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        throw AppError("No D-Bus session bus: push messages need one");
    return bus;
}

bool isTimeout(const QDBusError& error)
{
    return error.type() == QDBusError::NoReply || error.type() == QDBusError::Timeout;
}

class UnifiedPushConnector;

// org.unifiedpush.Connector2: every argument in one dictionary.
class Connector2Adaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.unifiedpush.Connector2")
public:
    explicit Connector2Adaptor(UnifiedPushConnector* connector);

public Q_SLOTS:
    QVariantMap Message(const QVariantMap& args);
    QVariantMap NewEndpoint(const QVariantMap& args);
    QVariantMap Unregistered(const QVariantMap& args);

private:
    UnifiedPushConnector* m_connector;
};

// org.unifiedpush.Connector1, the first version of the interface.
class Connector1Adaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.unifiedpush.Connector1")
public:
    explicit Connector1Adaptor(UnifiedPushConnector* connector);

public Q_SLOTS:
    void Message(const QString& token, const QByteArray& message, const QString& id);
    void NewEndpoint(const QString& token, const QString& endpoint);
    void Unregistered(const QString& token);

private:
    UnifiedPushConnector* m_connector;
};

class UnifiedPushConnector final : public QObject, public PushDistributor {
    Q_OBJECT
public:
    explicit UnifiedPushConnector(QString serviceName) : m_serviceName(std::move(serviceName))
    {
        new Connector1Adaptor(this);
        new Connector2Adaptor(this);
    }

    void setHandlers(Handlers handlers) override { m_handlers = std::move(handlers); }

    QCoro::Task<QString> registerApp(QString token, QString description) override
    {
        QPointer<UnifiedPushConnector> self(this);
        QDBusConnection bus = sessionBus();
        QCoro::Task<> exported = exportConnector(bus);
        co_await std::move(exported);
        QCoro::Task<QString> picked = pickDistributor(bus);
        const QString distributor = co_await std::move(picked);
        if (!self)
            throw AppError("The push connector is gone");
        m_token = token;
        m_endpoint.reset();
        releaseHeld();

        QVariantMap args;
        args.insert(QStringLiteral("service"), m_serviceName);
        args.insert(QStringLiteral("token"), token);
        if (!description.isEmpty())
            args.insert(QStringLiteral("description"), description);
        QDBusMessage call =
            QDBusMessage::createMethodCall(distributor, kDistributorPath, kDistributor2, QStringLiteral("Register"));
        call << args;
        const QDBusPendingCall pending = bus.asyncCall(call, kCallTimeoutMs);
        const QDBusPendingReply<QVariantMap> reply = co_await pending;
        if (!self)
            throw AppError("The push connector is gone");
        if (reply.isError()) {
            const QDBusError::ErrorType type = reply.error().type();
            if (type != QDBusError::UnknownMethod && type != QDBusError::UnknownInterface)
                throw AppError(registrationFailure(reply.error()));
            // A distributor of the first version of the protocol.
            QDBusMessage call1 = QDBusMessage::createMethodCall(distributor, kDistributorPath, kDistributor1,
                                                                QStringLiteral("Register"));
            call1 << m_serviceName << token;
            const QDBusPendingCall pending1 = bus.asyncCall(call1, kCallTimeoutMs);
            const QDBusPendingReply<QString, QString> reply1 = co_await pending1;
            if (!self)
                throw AppError("The push connector is gone");
            if (reply1.isError())
                throw AppError(registrationFailure(reply1.error()));
            if (reply1.argumentAt<0>() != QLatin1String("NEW_ENDPOINT"))
                throw AppError("The push distributor refused the registration: " + reasonText(reply1.argumentAt<1>()));
        } else {
            const QVariantMap answer = reply.value();
            if (answer.value(QStringLiteral("success")).toString() != QLatin1String("REGISTRATION_SUCCEEDED"))
                throw AppError("The push distributor refused the registration: "
                               + reasonText(answer.value(QStringLiteral("reason")).toString()));
        }
        // The endpoint comes in a call of its own, before or after the answer.
        if (!m_endpoint) {
            auto waiting = qCoro(this, &UnifiedPushConnector::endpointArrived, kEndpointWait);
            const auto arrived = co_await std::move(waiting);
            if (!self)
                throw AppError("The push connector is gone");
            if (!arrived || !m_endpoint)
                throw AppError("The push distributor sent no endpoint within "
                               + std::to_string(kEndpointWait.count() / 1000) + " s");
        }
        // A copy: QCoro 0.8 moves from an lvalue given to co_return.
        QString endpoint = *m_endpoint;
        co_return endpoint;
    }

    bool exportConnector() override
    {
        if (!sessionBusAvailable())
            return false;
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            return false;
        if (!m_exported) {
            if (!bus.registerObject(kConnectorPath, this, QDBusConnection::ExportAdaptors)) {
                kLog.warn(QStringLiteral("Cannot export the push connector at ") + kConnectorPath);
                return false;
            }
            m_exported = true;
        }
        m_holding = m_token.isEmpty();
        return true;
    }

    void acceptToken(QString token) override
    {
        if (m_token.isEmpty())
            m_token = token;
        if (m_token.isEmpty() && !m_held.empty())
            kLog.warn(
                QStringLiteral("Push message dropped: no push keys are stored (the page never initialized push)"));
        releaseHeld();
        // A registration exists: the distributor calls the application's name, which the bus
        // starts this program for, so the connector answers to it from the start of every run.
        if (!m_token.isEmpty() && m_exported && !m_ownsName)
            QCoro::connect(claimName(), this, [] {});
    }

    // From the adaptors. Calls for another token are ignored, as the protocol asks.
    void message(const QString& token, const QByteArray& body, const QString& id)
    {
        if (m_holding && m_token.isEmpty()) {
            if (m_held.size() < kMaxHeld)
                m_held.push_back(Held {token, body, id});
            else
                kLog.warn(QStringLiteral("Push message dropped: too many arrived before the push keys were read"));
            return;
        }
        if (!knows(token) || !m_handlers.onMessage)
            return;
        m_handlers.onMessage(body, id);
    }
    void newEndpoint(const QString& token, const QString& endpoint)
    {
        if (!knows(token) || endpoint.isEmpty())
            return;
        const bool changed = m_endpoint.has_value() && *m_endpoint != endpoint;
        m_endpoint = endpoint;
        Q_EMIT endpointArrived();
        if (changed && m_handlers.onEndpoint)
            m_handlers.onEndpoint(endpoint);
    }
    void unregistered(const QString& token)
    {
        if (!knows(token))
            return;
        m_endpoint.reset();
        if (m_handlers.onUnregistered)
            m_handlers.onUnregistered();
    }

Q_SIGNALS:
    void endpointArrived();

private:
    struct Held {
        QString token;
        QByteArray body;
        QString id;
    };

    bool knows(const QString& token) const { return !m_token.isEmpty() && token == m_token; }

    // Once the token is known (or known to be missing), the held messages go the usual way.
    void releaseHeld()
    {
        m_holding = false;
        std::vector<Held> held;
        held.swap(m_held);
        for (const Held& message : held)
            this->message(message.token, message.body, message.id);
    }

    static QString reasonText(const QString& reason)
    {
        return reason.isEmpty() ? QStringLiteral("no reason given") : reason;
    }

    static std::string registrationFailure(const QDBusError& error)
    {
        if (isTimeout(error))
            return "The push distributor did not answer within " + std::to_string(kCallTimeoutMs / 1000) + " s";
        if (error.type() == QDBusError::ServiceUnknown)
            return kNoDistributor;
        return "The push distributor refused the registration: " + error.message().toStdString();
    }

    // The connector object on the bus, and the application's name, which distributors call.
    QCoro::Task<> exportConnector(QDBusConnection bus)
    {
        if (!m_exported) {
            if (!bus.registerObject(kConnectorPath, this, QDBusConnection::ExportAdaptors))
                throw AppError("Cannot export the push connector at " + kConnectorPath.toStdString());
            m_exported = true;
        }
        if (m_ownsName)
            co_return;
        QPointer<UnifiedPushConnector> self(this);
        // RequestName by hand: QDBusConnection::registerService would wait for the bus.
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("RequestName"));
        call << m_serviceName << uint(4);  // DBUS_NAME_FLAG_DO_NOT_QUEUE
        const QDBusPendingCall pending = bus.asyncCall(call, kCallTimeoutMs);
        const QDBusPendingReply<uint> reply = co_await pending;
        if (reply.isError())
            throw AppError("Cannot take the D-Bus name " + m_serviceName.toStdString() + ": "
                           + reply.error().message().toStdString());
        // 1: primary owner, 4: already the owner.
        if (reply.value() != 1 && reply.value() != 4)
            throw AppError("Another process owns the D-Bus name " + m_serviceName.toStdString()
                           + ": push messages for this application go there");
        if (self)
            m_ownsName = true;
    }

    QCoro::Task<> claimName()
    {
        try {
            QCoro::Task<> exporting = exportConnector(QDBusConnection::sessionBus());
            co_await std::move(exporting);
        } catch (...) {
            kLog.warn(QStringLiteral("Push messages are not heard: ") + errorTextQ(std::current_exception()));
        }
    }

    // The distributor to register with: APPSHELL_PUSH_DISTRIBUTOR (a full name) when it is on the
    // bus, else the first one in name order, so the choice is the same on every run.
    static QCoro::Task<QString> pickDistributor(QDBusConnection bus)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListNames"));
        const QDBusPendingCall pending = bus.asyncCall(call, kCallTimeoutMs);
        const QDBusPendingReply<QStringList> reply = co_await pending;
        if (reply.isError())
            throw AppError("Cannot list the session bus's services: " + reply.error().message().toStdString());
        QStringList found;
        for (const QString& name : reply.value())
            if (name.startsWith(kDistributorPrefix) && name.size() > kDistributorPrefix.size())
                found << name;
        if (found.isEmpty())
            throw AppError(kNoDistributor);
        const QString preferred = qEnvironmentVariable("APPSHELL_PUSH_DISTRIBUTOR");
        if (!preferred.isEmpty() && found.contains(preferred))
            co_return preferred;
        found.sort();
        co_return found.first();
    }

    QString m_serviceName;
    Handlers m_handlers;
    QString m_token;
    std::optional<QString> m_endpoint;
    std::vector<Held> m_held;
    bool m_holding = false;
    bool m_exported = false;
    bool m_ownsName = false;
};

Connector2Adaptor::Connector2Adaptor(UnifiedPushConnector* connector)
    : QDBusAbstractAdaptor(connector), m_connector(connector)
{
}

QVariantMap Connector2Adaptor::Message(const QVariantMap& args)
{
    const QVariant message = args.value(QStringLiteral("message"));
    // The body is bytes ("ay"); a distributor that sends it as a string sends UTF-8 text.
    const QByteArray body =
        message.typeId() == QMetaType::QByteArray ? message.toByteArray() : message.toString().toUtf8();
    const QString id = args.value(QStringLiteral("id")).toString();
    m_connector->message(args.value(QStringLiteral("token")).toString(), body, id);
    QVariantMap answer;
    if (!id.isEmpty())
        answer.insert(QStringLiteral("id"), id);
    return answer;
}

QVariantMap Connector2Adaptor::NewEndpoint(const QVariantMap& args)
{
    m_connector->newEndpoint(args.value(QStringLiteral("token")).toString(),
                             args.value(QStringLiteral("endpoint")).toString());
    return {};
}

QVariantMap Connector2Adaptor::Unregistered(const QVariantMap& args)
{
    m_connector->unregistered(args.value(QStringLiteral("token")).toString());
    return {};
}

Connector1Adaptor::Connector1Adaptor(UnifiedPushConnector* connector)
    : QDBusAbstractAdaptor(connector), m_connector(connector)
{
}

void Connector1Adaptor::Message(const QString& token, const QByteArray& message, const QString& id)
{
    m_connector->message(token, message, id);
}

void Connector1Adaptor::NewEndpoint(const QString& token, const QString& endpoint)
{
    m_connector->newEndpoint(token, endpoint);
}

void Connector1Adaptor::Unregistered(const QString& token) { m_connector->unregistered(token); }

}  // namespace

std::unique_ptr<PushDistributor> PushDistributor::create(const QString& appId)
{
    return std::make_unique<UnifiedPushConnector>(appId);
}

}  // namespace appshell

#include "push_distributor_linux.moc"
