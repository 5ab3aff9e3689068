// The bridge actions about the device, the application and the process.
#pragma once

#include "bridge/bridge_message.h"
#include "common/json.h"

#include <QCoro/QCoroTask>

namespace appshell {

class AppBridge;

namespace actions {

QCoro::Task<Json> getDeviceId(AppBridge& bridge);
QCoro::Task<Json> getDeviceInfo(AppBridge& bridge);
QCoro::Task<Json> getAppVersion(AppBridge& bridge);
QCoro::Task<Json> getBuildNumber(AppBridge& bridge);
QCoro::Task<Json> getDeviceType(AppBridge& bridge);
QCoro::Task<Json> getFixedProjectId(AppBridge& bridge);
QCoro::Task<Json> getLocalServerUrl(AppBridge& bridge);
QCoro::Task<Json> getSystemUptime(AppBridge& bridge);
QCoro::Task<Json> getAvailableStorageMb(AppBridge& bridge);
QCoro::Task<Json> getDisplayCount(AppBridge& bridge);
QCoro::Task<Json> getMonitorDiagonalInches(AppBridge& bridge);
QCoro::Task<Json> enableWakelock(AppBridge& bridge);
QCoro::Task<Json> disableWakelock(AppBridge& bridge);
QCoro::Task<Json> getNetworkAddresses(AppBridge& bridge);
QCoro::Task<Json> requestInAppReview(AppBridge& bridge);
QCoro::Task<Json> getAppSupportDir(AppBridge& bridge);
QCoro::Task<Json> exitApp(AppBridge& bridge, BridgeMessage message);
QCoro::Task<Json> setFullscreen(AppBridge& bridge, BridgeMessage message);

}  // namespace actions
}  // namespace appshell
