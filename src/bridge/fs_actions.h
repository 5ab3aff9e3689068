// EXTRACT_ZIP, LIST_DIR, DELETE_PATH, DELETE_FILE, RUN_COMMAND, SPAWN_DETACHED_PROCESS and the
// probes FILE_EXISTS, DIR_EXISTS, READ_SYSTEM_FILE. Apart from DELETE_PATH and DELETE_FILE they
// take absolute local paths and work on them as they are: native file and process access is
// what they give the page.
#pragma once

#include "bridge/handler_context.h"

#include <QCoro/QCoroTask>

namespace appshell::fs_actions {

QCoro::Task<Json> extractZip(HandlerContext& ctx, BridgeCall call);
QCoro::Task<Json> listDir(HandlerContext& ctx, BridgeCall call);
// Deletes only at or below the context's application support folder.
QCoro::Task<Json> deletePath(HandlerContext& ctx, BridgeCall call);
// In the context store's downloaded-files area.
QCoro::Task<Json> deleteFile(HandlerContext& ctx, BridgeCall call);
QCoro::Task<Json> runCommand(HandlerContext& ctx, BridgeCall call);
QCoro::Task<Json> spawnDetachedProcess(HandlerContext& ctx, BridgeCall call);
// The probes: the payload is the path text (absent: ""), and a payload of another type fails
// the call. Other failures are logged under "FsProbe" and give false / null.
QCoro::Task<Json> fileExists(HandlerContext& ctx, BridgeCall call);
QCoro::Task<Json> directoryExists(HandlerContext& ctx, BridgeCall call);
QCoro::Task<Json> readSystemFile(HandlerContext& ctx, BridgeCall call);

}  // namespace appshell::fs_actions
