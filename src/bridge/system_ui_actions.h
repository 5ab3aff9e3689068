// The bridge actions that pass page requests to the system UI and the desktop: orientations,
// system bars, haptics, safe area and opening URLs.
#pragma once

#include "bridge/handler_context.h"

#include <QCoro/QCoroTask>

namespace appshell::system_ui_actions {

QCoro::Task<Json> setPreferredOrientations(HandlerContext& ctx, BridgeCall call);
QCoro::Task<Json> setSystemUiMode(HandlerContext& ctx, BridgeCall call);
QCoro::Task<Json> setSystemUiOverlayStyle(HandlerContext& ctx, BridgeCall call);
QCoro::Task<Json> getSafeAreaInsets(HandlerContext& ctx, BridgeCall call);
QCoro::Task<Json> hapticFeedback(HandlerContext& ctx, BridgeCall call);
// The context's browser opener first (external application mode), else the URL launcher.
QCoro::Task<Json> launchUrl(HandlerContext& ctx, BridgeCall call);

// Runs before SET_SYSTEM_UI_OVERLAY_STYLE's handler: hands the payload's `navColor` to the web
// view host. Throws TypeError for a payload that is not an object or a navColor that is not a text.
void passNavColor(HandlerContext& ctx, const Json& call);

}  // namespace appshell::system_ui_actions
