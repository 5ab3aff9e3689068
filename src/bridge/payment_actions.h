// OPEN_WEBVIEW: the web application's checkout in the shell's payment screen.
#pragma once

#include "bridge/handler_context.h"

#include <QCoro/QCoroTask>

namespace appshell::payment_actions {

// Reads the call map's `payload` (`url`, `title`, `initScript`, and `outcomeOrigins`: the origins
// whose URLs may end the checkout, an error reply when it is no list of http(s) origins), opens
// the payment screen through
// the bridge's openPaymentScreen callback and answers when the screen has closed:
// {success: true, outcome: <outcome text or null>}, or {success: false, error: "Missing url"}
// / "Shell not mounted" (no window, or one that is not on screen).
QCoro::Task<Json> openWebView(HandlerContext& ctx, BridgeCall call);

}  // namespace appshell::payment_actions
