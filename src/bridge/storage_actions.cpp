#include "bridge/storage_actions.h"

#include "bridge/bridge_reply.h"
#include "common/errors.h"
#include "common/logger.h"

namespace appshell::storage_actions {

namespace {
constexpr Logger kLog("Bridge");

// The document a READ names, or null. Waits behind writes still queued for the store.
QCoro::Task<Json> readOne(const LocalStorageService& storage, BridgeMessage message)
{
    const std::optional<Target> target = resolveTarget(message);
    if (!target)
        co_return Json(nullptr);
    std::optional<Json> document = co_await storage.readJsonAsync(target->ns, target->key);
    co_return document ? std::move(*document) : Json(nullptr);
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
    try {
        co_return co_await readOne(ctx.services.storage, std::move(call.message));
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("READ"), e);
        co_return Json(nullptr);
    }
}

QCoro::Task<Json> batchRead(HandlerContext& ctx, BridgeCall call)
{
    // The list sits at the call's top level, not in a message field; a list of another type
    // fails the call.
    const Json reads = optArray(call.map, "reads").value_or(Json::array());
    const LocalStorageService& storage = ctx.services.storage;
    // One read after the other, in the items' order. With no write queued each read finishes at
    // once, and all of them before this handler answers; otherwise they wait behind the writes.
    Json results = Json::array();
    for (const Json& item : reads) {
        try {
            if (!item.is_object())
                throw TypeError(typeMismatch(item, "Map<String, dynamic>"));
            BridgeMessage message;
            message.action = "READ";
            message.ns = optString(item, "namespace");
            message.projectId = optString(item, "projectId");
            message.key = optString(item, "key");
            message.path = optString(item, "path");
            results.push_back(co_await readOne(storage, std::move(message)));
        } catch (const std::exception& e) {
            kLog.error(QStringLiteral("BATCH_READ item"), e);
            results.push_back(nullptr);
        }
    }
    co_return results;
}

QCoro::Task<Json> list(HandlerContext& ctx, BridgeCall call)
{
    try {
        const std::optional<Target> target = resolveTarget(call.message);
        if (!target)
            co_return Json::array();
        co_return toJson(co_await ctx.services.storage.listKeysAsync(target->ns, target->key));
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("LIST"), e);
        co_return Json::array();
    }
}

QCoro::Task<Json> save(HandlerContext& ctx, BridgeCall call)
{
    LocalStorageService& storage = ctx.services.storage;
    BridgeMessage& message = call.message;
    try {
        const std::optional<Target> target = resolveTarget(message);
        if (!target)
            co_return Json(nullptr);
        std::optional<QString> etag;
        if (message.etag)
            etag = toQString(*message.etag);
        // Queued at once, so a call that arrives after this one sees the document; the answer
        // waits until it is on disk.
        Json data = std::move(message.payload).value_or(Json(nullptr));
        co_await storage.saveRecordAsync(target->ns, target->key, std::move(data), std::move(etag));
        // A new download folder applies once it is stored: to the calls after this answer.
        if (target->ns == StorageNamespace::global && target->key == QLatin1String("download_root"))
            storage.loadDownloadRoot();
        co_return Json(nullptr);
    } catch (const IoError& e) {
        // The file system refused the write (no space, no permission, an I/O error): the page
        // must not believe its document is stored. The call fails with the error's text.
        kLog.error(QStringLiteral("SAVE"), e);
        throw;
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("SAVE"), e);
        co_return Json(nullptr);
    }
}

QCoro::Task<Json> delete_(HandlerContext& ctx, BridgeCall call)
{
    try {
        if (const std::optional<Target> target = resolveTarget(call.message))
            co_await ctx.services.storage.deleteRecordAsync(target->ns, target->key);
        co_return Json(nullptr);
    } catch (const IoError& e) {
        // As for SAVE: a document the file system would not remove is still there.
        kLog.error(QStringLiteral("DELETE"), e);
        throw;
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("DELETE"), e);
        co_return Json(nullptr);
    }
}

QCoro::Task<Json> clearProject(HandlerContext& ctx, BridgeCall call)
{
    const Json payload = call.message.payload.value_or(Json(nullptr));
    if (payload.is_null() || (payload.is_string() && payload.get_ref<const std::string&>().empty()))
        co_return errorReply("Missing projectId");
    try {
        const std::string projectId = *optString(Json {{"payload", payload}}, "payload");
        co_await ctx.services.storage.clearProjectAsync(toQString(projectId));
        kLog.info(QStringLiteral("CLEAR_PROJECT: wiped all data for project=") + toQString(projectId));
        co_return Json {{"success", true}};
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("CLEAR_PROJECT"), e);
        co_return errorReply(e.what());
    }
}

}  // namespace appshell::storage_actions
