// The bridge actions that do network and file work for the page: DART_HTTP_REQUEST,
// DOWNLOAD_FILE, SAVE_BASE64_FILE, DOWNLOAD_TO_PATH and SAVE_FILE_TO_DOWNLOADS.
#pragma once

#include "bridge/bridge_message.h"
#include "common/json.h"

#include <QCoro/QCoroTask>
#include <chrono>

namespace appshell {

class AppBridge;
class AppDio;

// The HTTP client all network actions of one bridge share (connect time-out 30 s, receive
// time-out 60 s). Made on first use as a child of the bridge, so it goes away with it.
AppDio& bridgeHttpClient(AppBridge& bridge);
inline constexpr std::chrono::milliseconds bridgeConnectTimeout {30'000};
inline constexpr std::chrono::milliseconds bridgeReceiveTimeout {60'000};
// Gives the bridge another client (tests use short time-outs); the bridge takes ownership.
void setBridgeHttpClient(AppBridge& bridge, AppDio* client);

namespace actions {

QCoro::Task<Json> dartHttpRequest(AppBridge& bridge, BridgeMessage message);
QCoro::Task<Json> downloadFile(AppBridge& bridge, BridgeMessage message);
QCoro::Task<Json> saveBase64File(AppBridge& bridge, BridgeMessage message);
QCoro::Task<Json> downloadToPath(AppBridge& bridge, BridgeMessage message);
QCoro::Task<Json> saveFileToDownloads(AppBridge& bridge, BridgeMessage message);

}  // namespace actions
}  // namespace appshell
