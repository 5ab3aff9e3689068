// The main view's native channel and the bridge behind it: who owns an AppBridge, its
// HandlerContext and its HTTP client, and for how long.
//
// A bridge lives as long as its view and its last call in flight, then is freed. The keeper
// holds the live view's bridge; each call holds the bridge it runs on for its whole length. When
// the view goes, the keeper retires its bridge (nothing reaches a page through it any more, its
// push listeners end) and lets go of it; the last call to end frees it. A bridge with no call
// in flight is freed at once, on the next turn of the event loop.
//
// When the page's renderer process ends, nothing will ever read the answers of its calls: each
// call still in flight then ends at once with a failure (pageProcessEnded), while the work behind
// it runs to its own end and holds the bridge until then.
#pragma once

#include "app/host_channel.h"
#include "bridge/app_bridge.h"

#include <QPointer>
#include <memory>
#include <string>

class QWebEnginePage;

namespace appshell {

struct HandlerServices;

class BridgeKeeper {
public:
    BridgeKeeper() = default;
    // Retires the live bridge.
    ~BridgeKeeper();
    BridgeKeeper(const BridgeKeeper&) = delete;
    BridgeKeeper& operator=(const BridgeKeeper&) = delete;

    // Gives `page` its `window.shellHost`, answered by a channel of its own that takes calls only
    // while `gate` says so. Its "AppBridge" handler comes with makeBridge().
    void attach(QWebEnginePage* page, HostChannel::CallGate gate, HostChannel::OriginsSource origins);
    // Makes the attached page's bridge. Its scripts run in that page and in no other, whatever
    // page the view shows later.
    void makeBridge(const HandlerServices& services, AppBridge::Callbacks callbacks);
    // The page is being removed: its bridge is retired and freed once no call runs on it.
    void retire();
    // The page's renderer process has ended: every call in flight on the live bridge ends now,
    // failing with `reason`, and the bridge is retired.
    void pageProcessEnded(const std::string& reason);

    // The live page's bridge; nullptr before makeBridge() and after retire().
    AppBridge* live() const;

private:
    class Owned;
    struct Release {
        void operator()(Owned* owned) const;
    };
    struct CallEnd;
    // One call on a bridge; its frame holds the bridge and its context until the call has ended.
    static QCoro::Task<Json> call(std::shared_ptr<Owned> owned, Json args);
    // Awaits a call that did not answer at once and hands its end to `end`.
    static QCoro::Task<> finish(std::shared_ptr<Owned> owned, QCoro::Task<Json> running, std::shared_ptr<CallEnd> end);

    std::shared_ptr<Owned> m_live;
    QPointer<QWebEnginePage> m_page;
    QPointer<HostChannel> m_channel;
};

}  // namespace appshell
