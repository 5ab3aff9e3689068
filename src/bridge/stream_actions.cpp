#include "bridge/stream_actions.h"

#include "bridge/bridge_reply.h"
#include "common/base64.h"
#include "common/errors.h"
#include "common/file_util.h"
#include "server/file_server.h"
#include "server/stream_sessions.h"
#include "services/app_dio.h"
#include "services/local_storage_service.h"

#include <QFileInfo>
#include <QUrl>

namespace appshell::stream_actions {

namespace {

std::optional<QString> text(const Json& payload, std::string_view key)
{
    const std::optional<std::string> value = optString(payload, key);
    if (!value)
        return std::nullopt;
    return toQString(*value);
}

Json dataReply(const QByteArray& plaintext)
{
    Json reply = Json::object();
    reply["success"] = true;
    reply["data"] = plaintext.toBase64().toStdString();
    return reply;
}

bool isLocalServerUrl(const QString& url)
{
    for (const char* prefix : {"http://localhost", "https://localhost", "http://127.0.0.1", "https://127.0.0.1"})
        if (url.startsWith(QLatin1StringView(prefix)))
            return true;
    return false;
}

// Reads a file named by a URL of the local server, or nullopt when the URL is served by a
// route that has no file behind it (it is then fetched like any other URL).
std::optional<QByteArray> readLocalFile(const LocalStorageService& storage, const FileServer& server,
                                        const QString& url)
{
    QStringList segments = QUrl(url).path(QUrl::FullyDecoded).split(u'/', Qt::SkipEmptyParts);
    // The server's URLs begin with the run's secret segment.
    if (!segments.isEmpty() && segments[0] == server.pathSecret())
        segments.removeFirst();
    if (segments.size() < 2 || (segments[0] != u"downloaded-files" && segments[0] != u"__custom"))
        return std::nullopt;
    const bool custom = segments.takeFirst() == u"__custom";
    // A custom path is absolute; on this platform that means a leading "/".
    const QString file =
        custom ? u'/' + segments.join(u'/') : storage.filePath(StorageNamespace::downloadedFiles, segments.join(u'/'));
    if (!QFileInfo(file).isFile())
        throw IoError(QStringLiteral("Local file not found: ") + url);
    return readFile(file);
}

// GETs a segment: statuses from 400 up, a missing status and transport failures are the
// client's errors.
QCoro::Task<QByteArray> fetchSegment(AppDio& client, QString url)
{
    HttpRequest request;
    request.url = QUrl(url);
    const HttpResponse response = co_await client.request(std::move(request));
    co_return response.body;
}

}  // namespace

QCoro::Task<Json> initStream(HandlerContext& ctx, BridgeCall call)
{
    const Json payload = call.message.payloadOrEmpty();
    const std::optional<QString> assetId = text(payload, "assetId");
    const std::optional<QString> keyHex = text(payload, "keyHex");
    const std::optional<QString> ivHex = text(payload, "ivHex");
    if (!assetId || !keyHex || !ivHex)
        co_return errorReply("Missing assetId, keyHex, or ivHex");
    try {
        const QString streamId = ctx.services.streams.initStream(*assetId, *keyHex, *ivHex);
        Json reply = Json::object();
        reply["success"] = true;
        reply["streamId"] = toStd(streamId);
        reply["keyHex"] = toStd(*keyHex);
        reply["ivHex"] = toStd(*ivHex);
        co_return reply;
    } catch (...) {
        // hexToBytes never quotes its input, so the key does not reach the log.
        co_return failureReply("INIT_STREAM", std::current_exception());
    }
}

QCoro::Task<Json> disposeStream(HandlerContext& ctx, BridgeCall call)
{
    const std::optional<QString> streamId = text(call.message.payloadOrEmpty(), "streamId");
    if (!streamId)
        co_return errorReply("Missing streamId");
    ctx.services.streams.disposeStream(*streamId);
    co_return Json {{"success", true}};
}

QCoro::Task<Json> decryptSegment(HandlerContext& ctx, BridgeCall call)
{
    StreamSessions& sessions = ctx.services.streams;
    const Json payload = call.message.payloadOrEmpty();
    const std::optional<QString> streamId = text(payload, "streamId");
    const std::optional<QString> encrypted = text(payload, "encryptedData");
    if (!streamId || !encrypted)
        co_return errorReply("Missing streamId or encryptedData");
    if (!sessions.hasSession(*streamId))
        co_return errorReply(QStringLiteral("Stream session not found: ") + *streamId);
    try {
        const std::optional<QByteArray> decoded = fromBase64Strict(encrypted->toLatin1());
        if (!decoded)
            throw FormatError("Invalid Base64 text");
        std::optional<QString> name;
        const auto index = payload.find("segmentIndex");
        if (index != payload.end() && index->is_number_integer()) {
            // Unsigned JSON integers are at least 0; signed ones must be checked.
            if (index->is_number_unsigned())
                name = QStringLiteral("___%1.ts").arg(index->get<quint64>());
            else if (index->get<qint64>() >= 0)
                name = QStringLiteral("___%1.ts").arg(index->get<qint64>());
        }
        co_return dataReply(sessions.decryptSegment(*streamId, *decoded, name));
    } catch (...) {
        co_return failureReply("DECRYPT_SEGMENT", std::current_exception());
    }
}

QCoro::Task<Json> fetchDecryptedSegment(HandlerContext& ctx, BridgeCall call)
{
    const Json payload = call.message.payloadOrEmpty();
    const std::optional<QString> streamId = text(payload, "streamId");
    const std::optional<QString> url = text(payload, "url");
    if (!streamId || !url)
        co_return errorReply("Missing streamId or url");
    if (!ctx.services.streams.hasSession(*streamId))
        co_return errorReply(QStringLiteral("Stream session not found: ") + *streamId);
    try {
        QByteArray data;
        std::optional<QByteArray> local;
        if (isLocalServerUrl(*url))
            local = readLocalFile(ctx.services.storage, ctx.services.fileServer, *url);
        if (local) {
            data = std::move(*local);
        } else {
            // Remote segments come through the bridge's own HTTP client, like its other network
            // actions.
            data = co_await fetchSegment(ctx.http, *url);
            // Only a remote source owes us a body; the local server may answer an empty one.
            if (data.isEmpty() && !isLocalServerUrl(*url))
                throw IoError("Empty response from CDN");
        }
        co_return dataReply(ctx.services.streams.decryptSegment(*streamId, data, *url));
    } catch (...) {
        co_return failureReply("FETCH_DECRYPTED_SEGMENT", std::current_exception());
    }
}

}  // namespace appshell::stream_actions
