// The local notification actions: INIT_LOCAL_NOTIFICATIONS, SHOW_LOCAL_NOTIFICATION and
// REQUEST_NOTIFICATION_PERMISSION; taps come back as "LOCAL_NOTIFICATION_TAPPED".
#pragma once

#include "bridge/handler_context.h"

#include <QCoro/QCoroTask>

namespace appshell::notification_actions {

QCoro::Task<Json> initLocalNotifications(HandlerContext& ctx, BridgeCall call);
QCoro::Task<Json> showLocalNotification(HandlerContext& ctx, BridgeCall call);
QCoro::Task<Json> requestNotificationPermission(HandlerContext& ctx, BridgeCall call);

}  // namespace appshell::notification_actions
