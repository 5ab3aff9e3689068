// The bridge actions that pass page requests to the system UI and the desktop: orientations,
// system bars, haptics, safe area and opening URLs.
#pragma once

#include "bridge/bridge_message.h"
#include "common/json.h"

#include <QCoro/QCoroTask>

namespace appshell {

class AppBridge;

namespace actions {

QCoro::Task<Json> setPreferredOrientations(AppBridge& bridge, BridgeMessage message);
QCoro::Task<Json> setSystemUiMode(AppBridge& bridge, BridgeMessage message);
QCoro::Task<Json> setSystemUiOverlayStyle(AppBridge& bridge, BridgeMessage message);
QCoro::Task<Json> getSafeAreaInsets(AppBridge& bridge);
QCoro::Task<Json> hapticFeedback(AppBridge& bridge, BridgeMessage message);
QCoro::Task<Json> launchUrl(AppBridge& bridge, BridgeMessage message);

// Runs before SET_SYSTEM_UI_OVERLAY_STYLE's handler: hands the payload's `navColor` to the web
// view host. Throws TypeError for a payload that is not an object or a navColor that is not a text.
void passNavColor(AppBridge& bridge, const Json& call);

}  // namespace actions
}  // namespace appshell
