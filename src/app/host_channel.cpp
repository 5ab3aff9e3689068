/*
 * Carries the page's batched calls to named native handlers and sends their answers back. `call`
 * parses a batch, refuses every entry when the gate is closed, and starts each remaining call as a
 * detached task. Answers that arrive while `call` is still running collect in m_ready and go back
 * in its return value. Later answers queue one flush per event-loop turn, which emits them through
 * `answers`. m_inCall and m_flushQueued decide which of the two routes an answer takes.
 */
#include "app/host_channel.h"

#include "common/errors.h"
#include "diagnostics/task.h"

#include <QPointer>

namespace appshell {

HostChannel::HostChannel(QObject* parent) : QObject(parent) {}

void HostChannel::setHandler(const QString& name, Handler handler)
{
    // An empty handler removes the name, so a later call to it is answered "No handler named ...".
    if (handler)
        m_handlers[name] = std::move(handler);
    else
        m_handlers.erase(name);
}

QStringList HostChannel::ownOrigins() const { return m_ownOrigins ? m_ownOrigins() : QStringList(); }

QString HostChannel::call(const QString& batch)
{
    // The batch and each entry add three levels ([[id, name, [args...]]]) above what the page
    // passed; a call whose arguments nest deeper than that is refused on its own below.
    const QByteArray text = batch.toUtf8();
    std::optional<Json> parsed =
        parseJsonMarkingDeep(std::string_view(text.constData(), size_t(text.size())), kMaxJsonDepth + 3);
    // Text that is not a JSON array gets an empty answer list, so none of its entries is answered.
    if (!parsed || !parsed->is_array())
        return QStringLiteral("[]");
    // The gate is read once per batch, so every entry of one batch is judged alike.
    const bool open = m_gate && m_gate();
    m_inCall = true;
    for (Json& entry : *parsed) {
        if (!entry.is_array() || entry.size() < 3)
            continue;
        const Json& id = entry[0];
        // An entry whose id is itself too deep gets no answer at all.
        if (holdsTooDeepValue(id))
            continue;
        const std::string name = entry[1].is_string() ? entry[1].get<std::string>() : std::string();
        if (!open) {
            answer(id, false, "shellHost is not available to this origin");
            continue;
        }
        if (holdsTooDeepValue(entry)) {
            answer(id, false, tooDeepText());
            continue;
        }
        const auto it = m_handlers.find(toQString(name));
        if (it == m_handlers.end()) {
            answer(id, false, "No handler named " + name);
            continue;
        }
        // The batch is ours alone: its arguments move on to the handler.
        Json args = entry[2].is_array() ? std::move(entry[2]) : Json::array();
        // Handlers that finish without waiting answer before `call` returns.
        startDetached(run(id, it->second, std::move(args)));
    }
    // Answers gathered while m_inCall was set go back here; an empty string rather than "[]" means
    // none were ready yet.
    m_inCall = false;
    Json ready = Json::array();
    ready.swap(m_ready);
    return ready.empty() ? QString() : dumpJsonQ(ready);
}

QCoro::Task<> HostChannel::run(Json id, Handler handler, Json args)
{
    // The channel may be destroyed while the handler waits; the QPointer keeps the answer from
    // reaching a deleted object.
    QPointer<HostChannel> self(this);
    bool ok = true;
    Json value;
    try {
        value = co_await handler(std::move(args));
    } catch (...) {
        ok = false;
        value = errorText(std::current_exception());
    }
    if (self)
        self->answer(std::move(id), ok, std::move(value));
}

void HostChannel::answer(Json id, bool ok, Json value)
{
    m_ready.push_back(Json::array({std::move(id), ok ? 1 : 0, std::move(value)}));
    if (!m_inCall)
        flushLater();
}

void HostChannel::flushLater()
{
    if (m_flushQueued)
        return;
    m_flushQueued = true;
    QMetaObject::invokeMethod(this, &HostChannel::flush, Qt::QueuedConnection);
}

void HostChannel::flush()
{
    m_flushQueued = false;
    if (m_ready.empty())
        return;
    Json ready = Json::array();
    ready.swap(m_ready);
    Q_EMIT answers(dumpJsonQ(ready));
}

}  // namespace appshell
