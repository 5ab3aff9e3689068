/*
 * Makes this process the UnifiedPush connector on the session bus. It exports one object at the
 * connector path with both the version 1 and version 2 adaptors, and each forwards incoming calls,
 * with the caller's unique name, to message, newEndpoint or unregistered. registerApp takes the
 * application's bus name, picks a distributor and follows its current owner. It then calls
 * Register, falling back to version 1, and waits for the endpoint. Calls count only when the
 * sender owns the chosen distributor's name and the token equals m_token. Between
 * exportConnector() and acceptToken(), messages are buffered in m_held and later replayed through
 * releaseHeld.
 */
#include "common/errors.h"
#include "common/logger.h"
#include "common/signal_wait.h"
#include "platform/bus_name_owner.h"
#include "platform/desktop_application.h"
#include "platform/push_distributor.h"

#include <QCoro/QCoroDBusPendingCall>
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
// Timeout for each bus call, in milliseconds; error texts show it as 3000 / 1000 = "3 s".
constexpr int kCallTimeoutMs = 3000;
// How long registerApp waits for NewEndpoint after a successful Register; reported as "10 s".
constexpr std::chrono::milliseconds kEndpointWait {10'000};
// Messages held while the stored token is read at start: a distributor delivers what it queued
// for us right after the bus starts us, rarely more than a handful.
constexpr size_t kMaxHeld = 16;
// Calls from someone other than the distributor are logged up to this many times a run.
constexpr int kMaxIgnoredLogged = 20;

// Used both when no name under the prefix is found and when Register fails with ServiceUnknown.
const char* const kNoDistributor =
    "No UnifiedPush distributor on the session bus: push messages need one (a D-Bus service named "
    "org.unifiedpush.Distributor.*)";

// Throws instead of handing back an unconnected bus, so registerApp fails with a readable reason.
QDBusConnection sessionBus()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        throw AppError("No D-Bus session bus: push messages need one");
    return bus;
}

// NoReply and Timeout both become the "did not answer" message.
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
    // A trailing QDBusMessage argument is not part of the D-Bus signature. Qt fills it with the
    // incoming call, whose service() is the sender checked by fromDistributor.
    QVariantMap Message(const QVariantMap& args, const QDBusMessage& call);
    QVariantMap NewEndpoint(const QVariantMap& args, const QDBusMessage& call);
    QVariantMap Unregistered(const QVariantMap& args, const QDBusMessage& call);

private:
    // The adaptor's parent, so it lives as long as the adaptor.
    UnifiedPushConnector* m_connector;
};

// org.unifiedpush.Connector1, the first version of the interface.
class Connector1Adaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.unifiedpush.Connector1")
public:
    explicit Connector1Adaptor(UnifiedPushConnector* connector);

public Q_SLOTS:
    // Version 1 passes the arguments by position and expects no reply value.
    void Message(const QString& token, const QByteArray& message, const QString& id, const QDBusMessage& call);
    void NewEndpoint(const QString& token, const QString& endpoint, const QDBusMessage& call);
    void Unregistered(const QString& token, const QDBusMessage& call);

private:
    UnifiedPushConnector* m_connector;
};

class UnifiedPushConnector final : public QObject, public PushDistributor {
    Q_OBJECT
public:
    explicit UnifiedPushConnector(QString serviceName) : m_serviceName(std::move(serviceName))
    {
        // Both adaptors are children of this object; registerObject with ExportAdaptors publishes
        // both interfaces at kConnectorPath.
        new Connector1Adaptor(this);
        new Connector2Adaptor(this);
    }

    void setHandlers(Handlers handlers) override { m_handlers = std::move(handlers); }
    void setChosenDistributor(QString name) override { m_chosen = std::move(name); }
    QString chosenDistributor() const override { return m_chosen; }

    QCoro::Task<QString> registerApp(QString token, QString description) override
    {
        // The object may be destroyed while suspended, so `self` is checked after every await
        // before any member is touched.
        QPointer<UnifiedPushConnector> self(this);
        QDBusConnection bus = sessionBus();
        QCoro::Task<> exported = exportConnector(bus);
        co_await std::move(exported);
        QCoro::Task<QString> picked = pickDistributor(bus, m_chosen);
        const QString distributor = co_await std::move(picked);
        if (!self)
            throw AppError("The push connector is gone");
        // The distributor's owner is followed before Register, so calls it makes during or right
        // after registration pass fromDistributor.
        QCoro::Task<> following = followOwner(bus, distributor);
        co_await std::move(following);
        if (!self)
            throw AppError("The push connector is gone");
        // Set before Register because NewEndpoint can arrive before the reply, and knows() must
        // already accept it.
        m_token = token;
        m_endpoint.reset();
        // Held messages are replayed now; those with another token are dropped by knows().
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
            // Only UnknownMethod or UnknownInterface means a version 1 distributor. A timeout,
            // ServiceUnknown or any other error fails with registrationFailure's text.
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
            // Version 1 answers a result and a reason; only "NEW_ENDPOINT" counts as acceptance.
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
            // The endpoint is re-checked after the wait, since an Unregistered call can clear it;
            // a timeout and a cleared endpoint both fail.
            QCoro::Task<bool> waiting = nextSignal(this, &UnifiedPushConnector::endpointArrived, kEndpointWait);
            const bool arrived = co_await std::move(waiting);
            if (!self)
                throw AppError("The push connector is gone");
            if (!arrived || !m_endpoint)
                throw AppError("The push distributor sent no endpoint within "
                               + std::to_string(kEndpointWait.count() / 1000) + " s");
        }
        // Updated only on success, so after a failure chosenDistributor still names the earlier
        // one.
        m_chosen = distributor;
        // A copy: QCoro 0.8 moves from an lvalue given to co_return.
        QString endpoint = *m_endpoint;
        co_return endpoint;
    }

    // Only registers the object and never takes the bus name, so it returns at once. It gives
    // false without a bus or when registration fails. With no token yet, holding starts and later
    // calls are buffered.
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

    // A token already set in this run is kept, and `token` is ignored. With an empty token, the
    // replay drops every held message in knows().
    void acceptToken(QString token) override
    {
        if (m_token.isEmpty())
            m_token = token;
        if (m_token.isEmpty() && !m_held.empty())
            kLog.warn(
                QStringLiteral("Push message dropped: no push keys are stored (the page never initialized push)"));
        // Held messages count only from the distributor of the stored registration, so its owner
        // is asked for before they are heard.
        if (!m_token.isEmpty() && !m_chosen.isEmpty() && m_distributorOwner.name() != m_chosen && m_exported)
            QCoro::connect(followThenRelease(m_chosen), this, [] {});
        else
            releaseHeld();
        // A registration exists: the distributor calls the application's name, which the bus
        // starts this program for, so the connector answers to it from the start of every run.
        if (!m_token.isEmpty() && m_exported && !m_ownsName)
            QCoro::connect(claimName(), this, [] {});
    }

    // From the adaptors. Calls for another token are ignored, as the protocol asks, and so are
    // calls from anyone but the distributor registered with: any client of the bus can call the
    // connector's methods.
    void message(const QString& token, const QByteArray& body, const QString& id, const QString& sender)
    {
        // At most kMaxHeld (16) are kept; the seventeenth and later are dropped. Each keeps its
        // sender, so the usual checks apply at replay.
        if (m_holding) {
            if (m_held.size() < kMaxHeld)
                m_held.push_back(Held {token, body, id, sender});
            else
                kLog.warn(QStringLiteral("Push message dropped: too many arrived before the push keys were read"));
            return;
        }
        // All three must hold: the sender owns the distributor's name, the token is ours and a
        // handler is set.
        if (!fromDistributor(sender, "Message") || !knows(token) || !m_handlers.onMessage)
            return;
        m_handlers.onMessage(body, id);
    }
    void newEndpoint(const QString& token, const QString& endpoint, const QString& sender)
    {
        if (!fromDistributor(sender, "NewEndpoint") || !knows(token) || endpoint.isEmpty())
            return;
        // Only a known endpoint that differs counts as a change. For example, none to "A" only
        // signals, and "A" to "B" also calls onEndpoint("B"). The first endpoint from registerApp
        // is therefore not reported there.
        const bool changed = m_endpoint.has_value() && *m_endpoint != endpoint;
        m_endpoint = endpoint;
        Q_EMIT endpointArrived();
        if (changed && m_handlers.onEndpoint)
            m_handlers.onEndpoint(endpoint);
    }
    void unregistered(const QString& token, const QString& sender)
    {
        if (!fromDistributor(sender, "Unregistered") || !knows(token))
            return;
        // Clears the endpoint but keeps m_token set.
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
        QString sender;
    };

    // An empty m_token matches nothing, not even a call with an empty token.
    bool knows(const QString& token) const { return !m_token.isEmpty() && token == m_token; }

    // Once the token is known (or known to be missing), the held messages go the usual way.
    void releaseHeld()
    {
        // Turned off first so message() delivers instead of buffering again. m_held is emptied by
        // the swap, and the replay walks the local list.
        m_holding = false;
        std::vector<Held> held;
        held.swap(m_held);
        for (const Held& message : held)
            this->message(message.token, message.body, message.id, message.sender);
    }

    QCoro::Task<> followThenRelease(QString distributor)
    {
        QPointer<UnifiedPushConnector> self(this);
        QCoro::Task<> following = followOwner(QDBusConnection::sessionBus(), distributor);
        co_await std::move(following);
        // If the object was destroyed during the wait, nothing is released.
        if (self)
            self->releaseHeld();
    }

    bool fromDistributor(const QString& sender, const char* what)
    {
        // Which unique name counts is decided by m_distributorOwner, as set by followOwner.
        if (m_distributorOwner.isOwner(sender))
            return true;
        // At most kMaxIgnoredLogged (20) warnings per object; later foreign calls are rejected
        // silently.
        if (m_ignoredLogged < kMaxIgnoredLogged) {
            ++m_ignoredLogged;
            kLog.warn(QStringLiteral("Ignored a push ") + QLatin1String(what) + QStringLiteral(" call from ") + sender
                      + QStringLiteral(", which is not the distributor registered with"));
        }
        return false;
    }

    QCoro::Task<> followOwner(QDBusConnection bus, QString distributor)
    {
        // A distributor that the bus starts for the registration gets its owner announced before
        // it can call.
        return m_distributorOwner.follow(bus, std::move(distributor));
    }

    static QString reasonText(const QString& reason)
    {
        return reason.isEmpty() ? QStringLiteral("no reason given") : reason;
    }

    // Turns a Register error into the user-facing text: a timeout gives "did not answer within 3
    // s", ServiceUnknown gives kNoDistributor, and anything else gives the bus's message.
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
        // Unlike exportConnector(), this throws when the object cannot be registered.
        if (!m_exported) {
            if (!bus.registerObject(kConnectorPath, this, QDBusConnection::ExportAdaptors))
                throw AppError("Cannot export the push connector at " + kConnectorPath.toStdString());
            m_exported = true;
        }
        // The name is requested once per object; later calls return here.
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
        // Any other reply, such as the standard 3 when another process holds the name, throws.
        if (reply.isError())
            throw AppError("Cannot take the D-Bus name " + m_serviceName.toStdString() + ": "
                           + reply.error().message().toStdString());
        // 1: primary owner, 4: already the owner.
        if (reply.value() != 1 && reply.value() != 4)
            throw AppError("Another process owns the D-Bus name " + m_serviceName.toStdString()
                           + ": push messages for this application go there");
        // Recorded only if the object survived the wait.
        if (self)
            m_ownsName = true;
    }

    QCoro::Task<> claimName()
    {
        // Started without an awaiter from acceptToken, so every failure becomes a warning here
        // instead of escaping.
        try {
            QCoro::Task<> exporting = exportConnector(QDBusConnection::sessionBus());
            co_await std::move(exporting);
        } catch (...) {
            kLog.warn(QStringLiteral("Push messages are not heard: ") + errorTextQ(std::current_exception()));
        }
    }

    // The distributors on the bus: running, or started by the bus when called.
    static QCoro::Task<QStringList> listDistributors(QDBusConnection bus)
    {
        // Merges running and activatable names. A distributor that is both appears once, names
        // equal to the bare prefix are skipped, and the list is sorted. Either call failing
        // throws.
        QStringList found;
        for (const char* method : {"ListNames", "ListActivatableNames"}) {
            QDBusMessage call = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                QStringLiteral("org.freedesktop.DBus"), QLatin1String(method));
            const QDBusPendingCall pending = bus.asyncCall(call, kCallTimeoutMs);
            const QDBusPendingReply<QStringList> reply = co_await pending;
            if (reply.isError())
                throw AppError("Cannot list the session bus's services: " + reply.error().message().toStdString());
            for (const QString& name : reply.value())
                if (name.startsWith(kDistributorPrefix) && name.size() > kDistributorPrefix.size()
                    && !found.contains(name))
                    found << name;
        }
        found.sort();
        co_return found;
    }

    // The distributor to register with. Any program can take a name under the distributors'
    // prefix, so a name is used only when someone chose it: the user (APPSHELL_PUSH_DISTRIBUTOR,
    // a full name), an earlier registration (kept with the keys), or, the first time, the
    // only distributor there is.
    static QCoro::Task<QString> pickDistributor(QDBusConnection bus, QString chosen)
    {
        // Priority order: APPSHELL_PUSH_DISTRIBUTOR, then the earlier choice, then the single
        // distributor found. The variable is checked before the empty-list case, so naming a
        // missing name reports that name. For example, {A, B} with no choice throws and lists "A,
        // B", while {A} gives A.
        QCoro::Task<QStringList> listing = listDistributors(bus);
        const QStringList found = co_await std::move(listing);
        const QString preferred = qEnvironmentVariable("APPSHELL_PUSH_DISTRIBUTOR");
        if (!preferred.isEmpty()) {
            if (!found.contains(preferred))
                throw AppError("APPSHELL_PUSH_DISTRIBUTOR names " + preferred.toStdString()
                               + ", which is not on the session bus");
            co_return preferred;
        }
        if (found.isEmpty())
            throw AppError(kNoDistributor);
        if (!chosen.isEmpty()) {
            if (!found.contains(chosen))
                throw AppError("The push distributor registered with before (" + chosen.toStdString()
                               + ") is not on the session bus; start it, or set APPSHELL_PUSH_DISTRIBUTOR to "
                                 "choose another");
            co_return chosen;
        }
        if (found.size() > 1)
            throw AppError("Several push distributors on the session bus ("
                           + found.join(QStringLiteral(", ")).toStdString()
                           + "): set APPSHELL_PUSH_DISTRIBUTOR to the one to use");
        QString only = found.first();  // a copy: QCoro 0.8 moves from an lvalue given to co_return
        co_return only;
    }

    // The appId given to create: both the bus name taken and the "service" argument to Register.
    QString m_serviceName;
    Handlers m_handlers;
    QString m_chosen;
    // The distributor registered with, and which unique name owns it now.
    BusNameOwner m_distributorOwner;
    int m_ignoredLogged = 0;
    // Empty until registerApp or acceptToken sets it.
    QString m_token;
    // nullopt while no endpoint is known; reset when registerApp starts and by Unregistered.
    std::optional<QString> m_endpoint;
    std::vector<Held> m_held;
    // True from exportConnector() with no token until releaseHeld runs.
    bool m_holding = false;
    bool m_exported = false;
    bool m_ownsName = false;
};

Connector2Adaptor::Connector2Adaptor(UnifiedPushConnector* connector)
    : QDBusAbstractAdaptor(connector), m_connector(connector)
{
}

QVariantMap Connector2Adaptor::Message(const QVariantMap& args, const QDBusMessage& call)
{
    // The body and id are taken from the dictionary; absent keys give empty values.
    const QVariant message = args.value(QStringLiteral("message"));
    // The body is bytes ("ay"); a distributor that sends it as a string sends UTF-8 text.
    const QByteArray body =
        message.typeId() == QMetaType::QByteArray ? message.toByteArray() : message.toString().toUtf8();
    const QString id = args.value(QStringLiteral("id")).toString();
    m_connector->message(args.value(QStringLiteral("token")).toString(), body, id, call.service());
    // The reply echoes the message id when one was sent and is empty otherwise.
    QVariantMap answer;
    if (!id.isEmpty())
        answer.insert(QStringLiteral("id"), id);
    return answer;
}

QVariantMap Connector2Adaptor::NewEndpoint(const QVariantMap& args, const QDBusMessage& call)
{
    // Absent keys become empty strings; newEndpoint ignores an empty endpoint.
    m_connector->newEndpoint(args.value(QStringLiteral("token")).toString(),
                             args.value(QStringLiteral("endpoint")).toString(), call.service());
    return {};
}

QVariantMap Connector2Adaptor::Unregistered(const QVariantMap& args, const QDBusMessage& call)
{
    m_connector->unregistered(args.value(QStringLiteral("token")).toString(), call.service());
    return {};
}

Connector1Adaptor::Connector1Adaptor(UnifiedPushConnector* connector)
    : QDBusAbstractAdaptor(connector), m_connector(connector)
{
}

void Connector1Adaptor::Message(const QString& token, const QByteArray& message, const QString& id,
                                const QDBusMessage& call)
{
    // The body arrives as bytes already, so it is passed through unchanged.
    m_connector->message(token, message, id, call.service());
}

void Connector1Adaptor::NewEndpoint(const QString& token, const QString& endpoint, const QDBusMessage& call)
{
    m_connector->newEndpoint(token, endpoint, call.service());
}

void Connector1Adaptor::Unregistered(const QString& token, const QDBusMessage& call)
{
    m_connector->unregistered(token, call.service());
}

}  // namespace

std::unique_ptr<PushDistributor> PushDistributor::create(const QString& appId)
{
    // `appId` becomes the connector's bus name.
    return std::make_unique<UnifiedPushConnector>(appId);
}

}  // namespace appshell

#include "push_distributor_linux.moc"
