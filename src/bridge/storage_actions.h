// READ, BATCH_READ, LIST, SAVE, DELETE and CLEAR_PROJECT: the page's document store, which is the
// context's store.
#pragma once

#include "bridge/handler_context.h"
#include "services/local_storage_service.h"

#include <QCoro/QCoroTask>
#include <optional>

namespace appshell::storage_actions {

struct Target {
    StorageNamespace ns;
    QString key;
};
// `path` ("<namespace>/<key>") wins over `namespace` + `projectId` + `key`; nullopt: no target.
std::optional<Target> resolveTarget(const BridgeMessage& message);

QCoro::Task<Json> read(HandlerContext& ctx, BridgeCall call);
// Reads the list under the call map's `reads` (none when absent); a row that does not decode.
QCoro::Task<Json> batchRead(HandlerContext& ctx, BridgeCall call);
QCoro::Task<Json> list(HandlerContext& ctx, BridgeCall call);
QCoro::Task<Json> save(HandlerContext& ctx, BridgeCall call);
QCoro::Task<Json> delete_(HandlerContext& ctx, BridgeCall call);
QCoro::Task<Json> clearProject(HandlerContext& ctx, BridgeCall call);

}  // namespace appshell::storage_actions
