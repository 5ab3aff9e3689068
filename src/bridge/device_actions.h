// The bridge actions about the device, the application and the process.
#pragma once

#include "bridge/handler_context.h"

#include <QCoro/QCoroTask>

namespace appshell::device_actions {

// Answers the lower-cased ID text, or throws StateError when no ID is found.
QCoro::Task<Json> getDeviceId(HandlerContext& ctx, BridgeCall call);
// The platform's device info with a "platform" key; only that key if the info cannot be encoded.
QCoro::Task<Json> getDeviceInfo(HandlerContext& ctx, BridgeCall call);
QCoro::Task<Json> getVersion(HandlerContext& ctx, BridgeCall call);  // GET_APP_VERSION
QCoro::Task<Json> getBuildNumber(HandlerContext& ctx, BridgeCall call);
QCoro::Task<Json> getDeviceType(HandlerContext& ctx, BridgeCall call);
QCoro::Task<Json> getFixedProjectId(HandlerContext& ctx, BridgeCall call);
QCoro::Task<Json> getLocalServerUrl(HandlerContext& ctx, BridgeCall call);
// The platform's uptime in milliseconds, or 0 on failure.
QCoro::Task<Json> getSystemUptime(HandlerContext& ctx, BridgeCall call);
// Channel-backed; answers -1 when the query fails or returns null.
QCoro::Task<Json> getAvailableStorageMB(HandlerContext& ctx, BridgeCall call);
// Channel-backed; answers 1 when the query fails or returns null.
QCoro::Task<Json> getDisplayCount(HandlerContext& ctx, BridgeCall call);
QCoro::Task<Json> getMonitorDiagonalInches(HandlerContext& ctx, BridgeCall call);
// {"success": bool} from the wakelock channel, as is the disable action.
QCoro::Task<Json> enableWakelock(HandlerContext& ctx, BridgeCall call);
QCoro::Task<Json> disableWakelock(HandlerContext& ctx, BridgeCall call);
// A list of non-loopback, non-link-local IPv4 and IPv6 entries, or an empty list on failure.
QCoro::Task<Json> getNetworkAddresses(HandlerContext& ctx, BridgeCall call);
QCoro::Task<Json> requestInAppReview(HandlerContext& ctx, BridgeCall call);
QCoro::Task<Json> getAppSupportDir(HandlerContext& ctx, BridgeCall call);
// Schedules the end of the process through the context's ProcessExit and answers at once.
QCoro::Task<Json> exitApp(HandlerContext& ctx, BridgeCall call);
// Reads the payload key "enabled" and answers {"success": bool} from the window channel.
QCoro::Task<Json> setFullscreen(HandlerContext& ctx, BridgeCall call);

}  // namespace appshell::device_actions
