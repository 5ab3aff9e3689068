/*
 * Handles the shell-level protocol actions once the dispatcher has found no handler for a call. It
 * decodes the call, logs one debug line with the action and any url or path, then sends READY,
 * NAVIGATE, CLOSE and ERROR to the bridge's callbacks when they are set. An unknown action gets a
 * warning, and other known actions are ignored. Every exception, decoding failures included, ends
 * in the catch-all.
 */
#include "bridge/bridge_protocol.h"

#include "bridge/app_bridge.h"
#include "bridge/bridge_message.h"
#include "common/logger.h"

namespace appshell {

namespace {
const Logger protoLog("BridgeProto");
const Logger bridgeLog("Bridge");

void navigate(const AppBridge& bridge, const BridgeMessage& message)
{
    // An object payload is the route as it is; any other payload is wrapped. For example, payload
    // "home" gives {"route": "home"} and no payload gives {"route": null}.
    Json route = message.payload && message.payload->is_object()
                     ? *message.payload
                     : Json {{"route", message.payload.value_or(Json(nullptr))}};
    if (bridge.callbacks().onNavigate)
        bridge.callbacks().onNavigate(std::move(route));
}

void close(const AppBridge& bridge, const BridgeMessage& message)
{
    // The top-level reason wins; the payload's reason is read only when the top-level one is
    // absent and the payload is an object.
    std::optional<std::string> reason = message.reason;
    if (!reason && message.payload && message.payload->is_object())
        reason = optString(*message.payload, "reason");
    if (bridge.callbacks().onClose)
        bridge.callbacks().onClose(std::move(reason));
}

void sdkError(const AppBridge& bridge, const BridgeMessage& message)
{
    std::optional<std::string> error = message.error;
    if (!error && message.payload && message.payload->is_object())
        error = optString(*message.payload, "error");
    // With no error text at either level, both the log and the callback get "Unknown error".
    const std::string text = error.value_or("Unknown error");
    bridgeLog.error(QStringLiteral("SDK ERROR: ") + toQString(text));
    if (bridge.callbacks().onSdkError)
        bridge.callbacks().onSdkError(text);
}
}  // namespace

void runProtocolStep(AppBridge& bridge, std::optional<BridgeActionFromSdk> action, const Json& call)
{
    try {
        const BridgeMessage message = BridgeMessage::fromJson(call);
        QString line = QStringLiteral("Bridge ← ") + toQString(message.action);
        if (message.url)
            line += u' ' + toQString(*message.url);
        if (message.path)
            line += u' ' + toQString(*message.path);
        protoLog.debug(line);

        // The trace line is written before this check, so unknown actions still appear in the
        // debug log.
        if (!action) {
            protoLog.warn(QStringLiteral("Unknown action: ") + toQString(message.action));
            return;
        }
        switch (*action) {
        case BridgeActionFromSdk::ready:
            if (bridge.callbacks().onReady)
                bridge.callbacks().onReady();
            break;
        case BridgeActionFromSdk::navigate: navigate(bridge, message); break;
        case BridgeActionFromSdk::close: close(bridge, message); break;
        case BridgeActionFromSdk::error: sdkError(bridge, message); break;
        default:
            // A known action whose handler is not routed here: nothing to do for the shell.
            break;
        }
    } catch (...) {
        protoLog.error(QStringLiteral("Error processing message"), std::current_exception());
    }
}

}  // namespace appshell
