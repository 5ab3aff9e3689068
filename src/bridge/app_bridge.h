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

    const Callbacks& callbacks() const { return m_callbacks; }
    void setPushTap(PushTap tap) { m_pushTap = std::move(tap); }

    // Set by the first START_FCM_LISTENERS on this bridge and never cleared: a later call answers
    // alreadyStarted instead of subscribing twice.
    bool fcmListenersStarted = false;

private:
    ScriptRunner m_runScript;
    Callbacks m_callbacks;
    PushTap m_pushTap;
};

}  // namespace appshell
