// The shell's side of the bridge for one main web view (or for the headless bridge tool).
#pragma once

#include "common/json.h"
#include "payment/payment_flow.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <functional>
#include <optional>

namespace appshell {

class AppBridge : public QObject {
    Q_OBJECT
public:
    // Evaluates a script in the page and completes when it has run. Throws on failure. Empty
    // when there is no page (the headless bridge tool).
    using ScriptRunner = std::function<QCoro::Task<>(QString script)>;
    // Sees every message pushed to the page, before its script runs.
    using PushTap = std::function<void(const Json& message)>;

    struct Callbacks {
        std::function<void(Json route)> onNavigate;
        std::function<void(std::optional<std::string> reason)> onClose;
        std::function<void()> onReady;
        std::function<void(std::string error)> onSdkError;
        // SET_SYSTEM_UI_OVERLAY_STYLE's navColor, handed to the web view host.
        std::function<void(std::optional<std::string> navColor)> onNavColor;
        // OPEN_WEBVIEW: shows the payment screen; the task completes once, when the screen has
        // closed, with its outcome (nullopt: none). nullopt instead of a task while the shell is
        // not on screen; empty where there is no window (the headless bridge tool).
        std::function<std::optional<QCoro::Task<std::optional<QString>>>(PaymentScreenRequest request)>
            openPaymentScreen;
    };

    AppBridge(ScriptRunner runScript, Callbacks callbacks, QObject* parent = nullptr);

    // Pushes an event into the page through SdkReceiveMessage (or postMessage).
    QCoro::Task<> pushToPage(Json message);
    // The exact script that pushToPage evaluates.
    static QString pushScript(const Json& message);

    // None once retired: what a retired bridge's calls report (READY, navigation, colours) is
    // about a page that is gone.
    const Callbacks& callbacks() const;
    void setPushTap(PushTap tap) { m_pushTap = std::move(tap); }

    // The bridge's page is gone. Calls still in flight on it finish, but nothing reaches a page
    // through it any more: callbacks() is empty, pushToPage throws, and every connection
    // made with listenerContext() ends now. Its owner frees it once the last call has ended.
    void retire();
    bool retired() const { return m_retired; }
    // The context of connections that deliver into the page (push listeners): they end when
    // the bridge is retired, not only when it is freed, which calls in flight may delay.
    // nullptr once retired: there is nothing left to listen for.
    QObject* listenerContext() const { return m_listeners; }

    // Set by the first START_FCM_LISTENERS on this bridge and never cleared: a later call answers
    // alreadyStarted instead of subscribing twice.
    bool fcmListenersStarted = false;

private:
    ScriptRunner m_runScript;
    Callbacks m_callbacks;
    PushTap m_pushTap;
    QObject* m_listeners;  // child of this bridge; deleted by retire()
    bool m_retired = false;
};

}  // namespace appshell
