// The native end of `window.shellHost`: the object the page reaches through the web channel.
//
// The page batches every call made in one turn of its event loop into one `call` message.
// Answers that are ready before `call` returns travel back in its reply; the rest are
// collected and sent together through one `answers` signal per turn of the native event loop.
// So a sequential call costs one message each way, and many calls in flight share messages.
//
// Who may call is decided from what the browser knows, never from what the page sends: the call
// gate says whether the main frame's committed page is of an own origin (else every call is
// refused), and the page host's own script world relays a frame's calls only when the browser
// gave the frame's message an own origin (`ownOrigins`, read by each document at its start).
#pragma once

#include "common/json.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>

namespace appshell {

class HostChannel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList ownOrigins READ ownOrigins CONSTANT)
public:
    // A named handler: receives the call's arguments as a JSON array and answers a JSON value;
    // throwing rejects the page's promise with the error's text.
    using Handler = std::function<QCoro::Task<Json>(Json args)>;
    // Whether calls may come in now: true while the main frame shows a page of an own origin.
    // Without a gate every call is refused.
    using CallGate = std::function<bool()>;
    // The shell's own origins, normalised ("scheme://host[:port]").
    using OriginsSource = std::function<QStringList()>;

    explicit HostChannel(QObject* parent = nullptr);

    void setHandler(const QString& name, Handler handler);
    void setCallGate(CallGate gate) { m_gate = std::move(gate); }
    void setOwnOrigins(OriginsSource source) { m_ownOrigins = std::move(source); }
    QStringList ownOrigins() const;

    // `batch`: JSON text of [[id, handlerName, args], ...]; anything after `args` is ignored. Answers
    // the JSON text of the answers that are ready now: [[id, 1, value] | [id, 0, errorText], ...].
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
    CallGate m_gate;
    OriginsSource m_ownOrigins;
    Json m_ready = Json::array();
    bool m_inCall = false;
    bool m_flushQueued = false;
};

}  // namespace appshell
