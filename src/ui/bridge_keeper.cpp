#include "ui/bridge_keeper.h"

#include "bridge/dispatcher.h"
#include "bridge/handler_context.h"
#include "common/errors.h"
#include "ui/page_script.h"
#include "ui/shell_host_scripts.h"

#include <QWebEnginePage>

namespace appshell {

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

AppBridge* BridgeKeeper::live() const { return m_live ? &m_live->bridge : nullptr; }

QCoro::Task<Json> BridgeKeeper::call(std::shared_ptr<Owned> owned, Json args)
{
    if (!owned || owned->bridge.retired())
        throw StateError("The web view is gone");
    QCoro::Task<Json> running = dispatch(owned->context, std::move(args));
    co_return co_await std::move(running);
}

}  // namespace appshell
