#include "bridge/storage_actions.h"

#include "bridge/bridge_reply.h"
#include "common/errors.h"
#include "common/logger.h"

namespace appshell::storage_actions {

namespace {
constexpr Logger kLog("Bridge");

// Calls `work`; on any failure logs "<action>: <error>" and gives `fallback`.
template <typename Work>
Json guarded(const char* action, Json fallback, Work&& work)
{
    try {
        return work();
    } catch (const std::exception& e) {
        kLog.error(QString::fromLatin1(action), e);
        return fallback;
    }
}

Json readOne(const LocalStorageService& storage, const BridgeMessage& message)
{
    const std::optional<Target> target = resolveTarget(message);
    if (!target)
        return nullptr;
    std::optional<Json> document = storage.readJson(target->ns, target->key);
    return document ? std::move(*document) : Json(nullptr);
}
}  // namespace

std::optional<Target> resolveTarget(const BridgeMessage& message)
{
    if (message.path && !message.path->empty()) {
        const std::string& path = *message.path;
        const size_t slash = path.find('/');
        if (slash == std::string::npos || slash + 1 == path.size())
            return std::nullopt;
        const std::optional<StorageNamespace> ns = storageNamespaceFromWire(path.substr(0, slash));
        if (!ns)
            return std::nullopt;
        return Target {*ns, toQString(path.substr(slash + 1))};
    }
    if (!message.ns || !message.key)
        return std::nullopt;
    const std::optional<StorageNamespace> ns = storageNamespaceFromWire(message.ns);
    if (!ns)
        return std::nullopt;
    if (*ns != StorageNamespace::projects)
        return Target {*ns, toQString(*message.key)};
    if (!message.projectId)
        return std::nullopt;
    return Target {*ns, toQString(*message.projectId + '/' + *message.key)};
}

QCoro::Task<Json> read(HandlerContext& ctx, BridgeCall call)
{
    co_return guarded("READ", nullptr, [&] { return readOne(ctx.services.storage, call.message); });
}

QCoro::Task<Json> batchRead(HandlerContext& ctx, BridgeCall call)
{
    // The list sits at the call's top level, not in a message field; a list of another type
    // fails the call.
    const Json reads = optArray(call.map, "reads").value_or(Json::array());
    const LocalStorageService& storage = ctx.services.storage;
    // Every read is a synchronous file read: they all run before this handler answers, and the
    // answer keeps the items' order.
    Json results = Json::array();
    for (const Json& item : reads) {
        results.push_back(guarded("BATCH_READ item", nullptr, [&] {
            if (!item.is_object())
                throw TypeError(typeMismatch(item, "Map<String, dynamic>"));
            BridgeMessage message;
            message.action = "READ";
            message.ns = optString(item, "namespace");
            message.projectId = optString(item, "projectId");
            message.key = optString(item, "key");
            message.path = optString(item, "path");
            return readOne(storage, message);
        }));
    }
    co_return results;
}

QCoro::Task<Json> list(HandlerContext& ctx, BridgeCall call)
{
    co_return guarded("LIST", Json::array(), [&] {
        const std::optional<Target> target = resolveTarget(call.message);
        if (!target)
            return Json::array();
        return toJson(ctx.services.storage.listKeys(target->ns, target->key));
    });
}

QCoro::Task<Json> save(HandlerContext& ctx, BridgeCall call)
{
    LocalStorageService& storage = ctx.services.storage;
    const BridgeMessage& message = call.message;
    co_return guarded("SAVE", nullptr, [&] {
        const std::optional<Target> target = resolveTarget(message);
        if (!target)
            return Json(nullptr);
        std::optional<QString> etag;
        if (message.etag)
            etag = toQString(*message.etag);
        storage.saveRecord(target->ns, target->key, message.payload.value_or(Json(nullptr)), etag);
        // A new download folder applies from the next call on.
        if (target->ns == StorageNamespace::global && target->key == QLatin1String("download_root"))
            storage.loadDownloadRoot();
        return Json(nullptr);
    });
}

QCoro::Task<Json> delete_(HandlerContext& ctx, BridgeCall call)
{
    co_return guarded("DELETE", nullptr, [&] {
        if (const std::optional<Target> target = resolveTarget(call.message))
            ctx.services.storage.deleteRecord(target->ns, target->key);
        return Json(nullptr);
    });
}

QCoro::Task<Json> clearProject(HandlerContext& ctx, BridgeCall call)
{
    const Json payload = call.message.payload.value_or(Json(nullptr));
    if (payload.is_null() || (payload.is_string() && payload.get_ref<const std::string&>().empty()))
        co_return errorReply("Missing projectId");
    try {
        const std::string projectId = *optString(Json {{"payload", payload}}, "payload");
        ctx.services.storage.clearProject(toQString(projectId));
        kLog.info(QStringLiteral("CLEAR_PROJECT: wiped all data for project=") + toQString(projectId));
        co_return Json {{"success", true}};
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("CLEAR_PROJECT"), e);
        co_return errorReply(e.what());
    }
}

}  // namespace appshell::storage_actions
