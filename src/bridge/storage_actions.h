// READ, BATCH_READ, LIST, SAVE, DELETE and CLEAR_PROJECT: the page's document store.
// Each handler has two forms: the one the dispatcher calls (process-wide store) and one on a
// given store.
#pragma once

#include "bridge/bridge_message.h"
#include "common/json.h"
#include "services/local_storage_service.h"

#include <QCoro/QCoroTask>
#include <optional>

namespace appshell {
class AppBridge;
}

namespace appshell::storage_actions {

struct Target {
    StorageNamespace ns;
    QString key;
};
// `path` ("<namespace>/<key>") wins over `namespace` + `projectId` + `key`; nullopt: no target.
std::optional<Target> resolveTarget(const BridgeMessage& message);

QCoro::Task<Json> read(AppBridge& bridge, BridgeMessage message);
QCoro::Task<Json> batchRead(AppBridge& bridge, Json reads);
QCoro::Task<Json> list(AppBridge& bridge, BridgeMessage message);
QCoro::Task<Json> save(AppBridge& bridge, BridgeMessage message);
QCoro::Task<Json> remove(AppBridge& bridge, BridgeMessage message);  // DELETE
QCoro::Task<Json> clearProject(AppBridge& bridge, BridgeMessage message);

QCoro::Task<Json> read(LocalStorageService& storage, BridgeMessage message);
QCoro::Task<Json> batchRead(LocalStorageService& storage, Json reads);
QCoro::Task<Json> list(LocalStorageService& storage, BridgeMessage message);
QCoro::Task<Json> save(LocalStorageService& storage, BridgeMessage message);
QCoro::Task<Json> remove(LocalStorageService& storage, BridgeMessage message);
QCoro::Task<Json> clearProject(LocalStorageService& storage, BridgeMessage message);

}  // namespace appshell::storage_actions
