// The push messaging actions (INIT_FIREBASE_APP, START_FCM_LISTENERS, SUBSCRIBE_TO_TOPIC,
// UNSUBSCRIBE_FROM_TOPIC, GET_FCM_TOKEN, GET_INITIAL_FCM_MESSAGE) and the events they push.
#pragma once

#include "bridge/handler_context.h"

#include <QCoro/QCoroTask>
#include <string>

namespace appshell {
class AppBridge;
}

namespace appshell::push_actions {

QCoro::Task<Json> initFirebaseApp(HandlerContext& ctx, BridgeCall call);
QCoro::Task<Json> startFcmListeners(HandlerContext& ctx, BridgeCall call);
QCoro::Task<Json> subscribeToTopic(HandlerContext& ctx, BridgeCall call);
QCoro::Task<Json> unsubscribeFromTopic(HandlerContext& ctx, BridgeCall call);
QCoro::Task<Json> getFcmToken(HandlerContext& ctx, BridgeCall call);
QCoro::Task<Json> getInitialFcmMessage(HandlerContext& ctx, BridgeCall call);

// Pushes {"action": action, "payload": payload} into the bridge's page without waiting; a
// failure (the page is gone) is logged at warning level. Nothing happens once the bridge is gone.
void pushEvent(AppBridge& bridge, std::string action, Json payload);

}  // namespace appshell::push_actions
