// The native end of `window.shellHost`: the object the page reaches through the web channel.
//
// The page batches every call made in one turn of its event loop into one `call` message.
// Answers that are ready before `call` returns travel back in its reply; the rest are
// collected and sent together through one `answers` signal per turn of the native event loop.
// So a sequential call costs one message each way, and many calls in flight share messages.
#pragma once

#include "common/json.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <functional>
#include <map>

namespace appshell {

class HostChannel : public QObject {
    Q_OBJECT
public:
    // A named handler: receives the call's arguments as a JSON array and answers a JSON value;
    // throwing rejects the page's promise with the error's text.
    using Handler = std::function<QCoro::Task<Json>(Json args)>;
    // Whether a call may come from a frame with this origin ("" for the top frame itself).
    using OriginCheck = std::function<bool(const QString& frameOrigin)>;

    explicit HostChannel(QObject* parent = nullptr);

    void setHandler(const QString& name, Handler handler);
    void setOriginCheck(OriginCheck check) { m_originCheck = std::move(check); }

    // `batch`: JSON text of [[id, handlerName, args, frameOrigin|null], ...]. Answers the JSON
    // text of the answers that are ready now: [[id, 1, value] | [id, 0, errorText], ...].
    Q_INVOKABLE QString call(const QString& batch);

Q_SIGNALS:
    // Answers that became ready after their `call` had returned, in the form `call` answers.
    void answers(const QString& batch);

private:
    QCoro::Task<> run(Json id, Handler handler, Json args);
    void answer(Json id, bool ok, Json value);
    void flushLater();
    void flush();

    std::map<QString, Handler> m_handlers;
    OriginCheck m_originCheck;
    Json m_ready = Json::array();
    bool m_inCall = false;
    bool m_flushQueued = false;
};

}  // namespace appshell
