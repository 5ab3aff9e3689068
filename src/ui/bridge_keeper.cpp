#include "ui/bridge_keeper.h"

#include "bridge/dispatcher.h"
#include "bridge/handler_context.h"
#include "common/errors.h"
#include "common/logger.h"
#include "diagnostics/task.h"
#include "ui/page_script.h"
#include "ui/shell_host_scripts.h"

#include <QCoro/QCoroFuture>
#include <QPromise>
#include <QWebEnginePage>
#include <vector>

namespace appshell {

namespace {
const Logger kLog("AppShell");

// The action a call names, for the log: the page sends its message as a map (or as JSON text,
// which is not parsed again here).
QString actionOf(const Json& args)
{
    if (args.is_array() && !args.empty() && args[0].is_object())
        if (auto it = args[0].find("action"); it != args[0].end() && it->is_string())
            return toQString(it->get<std::string>());
    return QStringLiteral("a call");
}
}  // namespace

// The end of one call that did not answer at once: its answer, or the failure it was cut off
// with. Whichever comes first settles it; the other finds it settled.
struct BridgeKeeper::CallEnd {
    QPromise<bool> promise;
    bool settled = false;
    Json value;
    std::exception_ptr error;
    QString action;

    void settle(Json answer, std::exception_ptr failure)
    {
        if (settled)
            return;
        settled = true;
        value = std::move(answer);
        error = std::move(failure);
        promise.addResult(true);
        promise.finish();
    }
};

// A bridge and what its handlers work with. A QObject for deleteLater(): see Release.
class BridgeKeeper::Owned : public QObject {
public:
    Owned(AppBridge::ScriptRunner runScript, AppBridge::Callbacks callbacks, const HandlerServices& services)
        : bridge(std::move(runScript), std::move(callbacks)), context(bridge, services)
    {
    }
    // Declared first, destroyed last: the context and its HTTP client (a child of the bridge)
    // refer to it.
    AppBridge bridge;
    HandlerContext context;
    // Only the keeper's destructor, holding the last reference, frees at once: no event loop
    // may run after it.
    bool freeNow = false;
    // The calls that did not answer at once and may still be running.
    std::vector<std::weak_ptr<CallEnd>> inFlight;
};

void BridgeKeeper::Release::operator()(Owned* owned) const
{
    // The last reference usually goes with the end of a call, deep inside a signal of the
    // bridge's own HTTP client (a reply that finished): freeing the client there would delete
    // the object that is emitting. The event loop frees it once that has returned.
    if (owned->freeNow)
        delete owned;
    else
        owned->deleteLater();
}

BridgeKeeper::~BridgeKeeper()
{
    if (m_live)
        m_live->bridge.retire();
    if (m_live.use_count() == 1)
        m_live->freeNow = true;
    m_live.reset();
}

void BridgeKeeper::attach(QWebEnginePage* page, HostChannel::CallGate gate, HostChannel::OriginsSource origins)
{
    retire();
    auto* channel = new HostChannel(page);
    channel->setCallGate(std::move(gate));
    channel->setOwnOrigins(std::move(origins));
    attachShellHost(page, channel);
    m_page = page;
    m_channel = channel;
}

void BridgeKeeper::makeBridge(const HandlerServices& services, AppBridge::Callbacks callbacks)
{
    if (!m_channel || !m_page)
        throw StateError("BridgeKeeper: attach() a page before making its bridge");
    if (m_live)
        m_live->bridge.retire();
    QPointer<QWebEnginePage> page = m_page;
    AppBridge::ScriptRunner runScript = [page](QString script) { return runPageScript(page, std::move(script)); };
    m_live = std::shared_ptr<Owned>(new Owned(std::move(runScript), std::move(callbacks), services), Release {});
    // The channel (the page's child) may outlive the keeper's hold on the bridge: it asks for the
    // bridge at each call instead of keeping it.
    std::weak_ptr<Owned> bridge = m_live;
    m_channel->setHandler(QStringLiteral("AppBridge"),
                          [bridge](Json args) { return call(bridge.lock(), std::move(args)); });
}

void BridgeKeeper::retire()
{
    if (m_live)
        m_live->bridge.retire();
    m_live.reset();
    m_page = nullptr;
    m_channel = nullptr;
}

void BridgeKeeper::pageProcessEnded(const std::string& reason)
{
    if (m_live) {
        // Settled after the list is taken: an answer delivered now may start another call.
        std::vector<std::weak_ptr<CallEnd>> calls;
        calls.swap(m_live->inFlight);
        for (const std::weak_ptr<CallEnd>& weak : calls) {
            const std::shared_ptr<CallEnd> end = weak.lock();
            if (!end || end->settled)
                continue;
            kLog.warn(QStringLiteral("Call in flight ended with the page's process: ") + end->action);
            end->settle(Json(), std::make_exception_ptr(StateError(reason)));
        }
    }
    retire();
}

AppBridge* BridgeKeeper::live() const { return m_live ? &m_live->bridge : nullptr; }

QCoro::Task<Json> BridgeKeeper::call(std::shared_ptr<Owned> owned, Json args)
{
    if (!owned || owned->bridge.retired())
        throw StateError("The web view is gone");
    const QString action = actionOf(args);
    QCoro::Task<Json> running = dispatch(owned->context, std::move(args));
    // Most calls answer before their first suspension: they need nothing more.
    if (running.isReady())
        co_return co_await std::move(running);
    auto end = std::make_shared<CallEnd>();
    end->action = action;
    end->promise.start();
    QFuture<bool> ended = end->promise.future();
    std::erase_if(owned->inFlight, [](const std::weak_ptr<CallEnd>& weak) { return weak.expired(); });
    owned->inFlight.push_back(end);
    startDetached(finish(owned, std::move(running), end));
    co_await ended;
    if (end->error)
        std::rethrow_exception(end->error);
    co_return std::move(end->value);
}

QCoro::Task<> BridgeKeeper::finish([[maybe_unused]] std::shared_ptr<Owned> owned, QCoro::Task<Json> running,
                                   std::shared_ptr<CallEnd> end)
{
    // `owned` keeps the bridge and its context alive while the work runs, also after the call
    // was cut off.
    try {
        Json value = co_await std::move(running);
        end->settle(std::move(value), nullptr);
    } catch (...) {
        end->settle(Json(), std::current_exception());
    }
}

}  // namespace appshell
