// The desktop's push client: a UnifiedPush distributor on the session bus, for which this
// process is the connector. The distributor holds the connection to a push server and hands
// each message posted to the application's endpoint to the connector.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <memory>

namespace appshell {

class PushDistributor {
public:
    struct Handlers {
        // A message for the registered token: the raw body the push server received, and the
        // distributor's id for it (may be empty).
        std::function<void(QByteArray body, QString id)> onMessage;
        // The endpoint changed after registration.
        std::function<void(QString endpoint)> onEndpoint;
        // The distributor dropped the registration; a new registerApp() is needed.
        std::function<void()> onUnregistered;
    };

    virtual ~PushDistributor() = default;

    virtual void setHandlers(Handlers handlers) = 0;
    // Registers `token` (random, kept by the caller across runs) with a distributor and answers
    // the endpoint. Throws AppError naming what is missing: no session bus, no distributor, a
    // refused registration, no endpoint in time. Bounded in time.
    //
    // Which distributor: the one APPSHELL_PUSH_DISTRIBUTOR names, else the one chosen before
    // (setChosenDistributor), else the only one there is; with several and no choice, none (a
    // name that merely sorts first proves nothing). Messages and endpoints count only when they
    // come from the current owner of the chosen distributor's name.
    virtual QCoro::Task<QString> registerApp(QString token, QString description) = 0;
    // The distributor's D-Bus name that an earlier run registered with, which the caller keeps
    // with the token; empty for none.
    virtual void setChosenDistributor(QString name) = 0;
    // The distributor the last successful registerApp() registered with; empty before one.
    virtual QString chosenDistributor() const = 0;

    // Puts the connector on the session bus now, before the application's bus name is taken: a
    // message the bus held while it started this process for it is delivered as soon as the name
    // is ours, and must find the connector there. Messages that arrive before the connector knows
    // its token are held (a few) until acceptToken(). False without a session bus.
    virtual bool exportConnector() { return false; }
    // The token an earlier run registered: messages for it are delivered from now on, without a
    // new registration, and the held ones that carry it are delivered at once. An empty token
    // (no earlier registration) drops the held messages.
    virtual void acceptToken(QString) {}

    // The session bus's, as the connector named by `appId`.
    static std::unique_ptr<PushDistributor> create(const QString& appId);
};

}  // namespace appshell
