// EXTRACT_ZIP, LIST_DIR, DELETE_PATH, DELETE_FILE, RUN_COMMAND, SPAWN_DETACHED_PROCESS and the
// probes FILE_EXISTS, DIR_EXISTS, READ_SYSTEM_FILE. Apart from DELETE_PATH and DELETE_FILE they
// take absolute local paths and work on them as they are: native file and process access is
// what they give the page.
#pragma once

#include "bridge/bridge_message.h"
#include "common/json.h"

#include <QCoro/QCoroTask>
#include <QString>

namespace appshell {
class AppBridge;
class LocalStorageService;
}

namespace appshell::fs_actions {

QCoro::Task<Json> extractZip(AppBridge& bridge, BridgeMessage message);
QCoro::Task<Json> listDir(AppBridge& bridge, BridgeMessage message);
QCoro::Task<Json> deletePath(AppBridge& bridge, BridgeMessage message);
QCoro::Task<Json> deleteFile(AppBridge& bridge, BridgeMessage message);
QCoro::Task<Json> runCommand(AppBridge& bridge, BridgeMessage message);
QCoro::Task<Json> spawnDetachedProcess(AppBridge& bridge, BridgeMessage message);
QCoro::Task<Json> fileExistsAction(AppBridge& bridge, BridgeMessage message);
QCoro::Task<Json> dirExistsAction(AppBridge& bridge, BridgeMessage message);
QCoro::Task<Json> readSystemFileAction(AppBridge& bridge, BridgeMessage message);

// The forms that do not depend on the process-wide services.
QCoro::Task<Json> extractZip(BridgeMessage message);
Json listDir(const BridgeMessage& message);
// Deletes only at or below `sandbox`.
Json deletePath(const BridgeMessage& message, const QString& sandbox);
Json deleteFile(LocalStorageService& storage, const BridgeMessage& message);
QCoro::Task<Json> runCommand(BridgeMessage message);
Json spawnDetachedProcess(const BridgeMessage& message);
// The probes' answers: the payload is the path text (absent: ""); another type throws.
Json fileExistsAction(const BridgeMessage& message);
Json dirExistsAction(const BridgeMessage& message);
Json readSystemFileAction(const BridgeMessage& message);

// The probes; failures are logged under "FsProbe" and give false / null.
bool fileExists(const QString& path);
bool directoryExists(const QString& path);
Json readFileAsString(const QString& path);

}  // namespace appshell::fs_actions
