// The bridge actions that do network and file work for the page: DART_HTTP_REQUEST,
// DOWNLOAD_FILE, SAVE_BASE64_FILE, DOWNLOAD_TO_PATH and SAVE_FILE_TO_DOWNLOADS. Every request
// goes through the context's HTTP client, the bridge's own.
#pragma once

#include "bridge/handler_context.h"

#include <QCoro/QCoroTask>

namespace appshell::network_actions {

QCoro::Task<Json> dartHttpRequest(HandlerContext& ctx, BridgeCall call);
// DOWNLOAD_FILE and SAVE_BASE64_FILE write into the context store's downloaded-files area.
QCoro::Task<Json> downloadFile(HandlerContext& ctx, BridgeCall call);
QCoro::Task<Json> saveBase64File(HandlerContext& ctx, BridgeCall call);
QCoro::Task<Json> downloadToPath(HandlerContext& ctx, BridgeCall call);
QCoro::Task<Json> saveFileToDownloads(HandlerContext& ctx, BridgeCall call);

}  // namespace appshell::network_actions
