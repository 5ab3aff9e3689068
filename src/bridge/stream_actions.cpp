#include "bridge/stream_actions.h"

#include "services/app_dio.h"
#include "bridge/bridge_reply.h"
#include "bridge/network_actions.h"
#include "common/base64.h"
#include "common/errors.h"
#include "common/file_util.h"
#include "server/stream_sessions.h"
#include "services/local_storage_service.h"

#include <QFileInfo>
#include <QPointer>
#include <QUrl>

namespace appshell {

namespace {

// A failure that is answered without a log line (missing fields, unknown sessions).
Json failure(const std::string& error)
{
    Json reply = Json::object();
    reply["success"] = false;
    reply["error"] = error;
    return reply;
}

Json payloadOf(const BridgeMessage& message) { return message.payloadObject().value_or(Json::object()); }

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

QCoro::Task<QByteArray> fetchThrough(QPointer<AppDio> client, QString url)
{
    if (!client)
        throw StateError("The HTTP client is gone");
    HttpRequest request;
    request.url = QUrl(url);
    const HttpResponse response = co_await client->request(std::move(request));
    co_return response.body;
}

bool isLocalServerUrl(const QString& url)
{
    for (const char* prefix : {"http://localhost", "https://localhost", "http://127.0.0.1", "https://127.0.0.1"})
        if (url.startsWith(QLatin1StringView(prefix)))
            return true;
    return false;
}

}  // namespace

StreamActions::StreamActions(StreamSessions& sessions, LocalStorageService& storage)
    : m_sessions(sessions)
    , m_storage(storage)
{
}

StreamActions& StreamActions::instance()
{
    static StreamActions actions(StreamSessions::instance(), LocalStorageService::instance());
    return actions;
}

StreamActions::Fetcher StreamActions::clientFetcher(AppDio& client)
{
    return [client = QPointer<AppDio>(&client)](QString url) { return fetchThrough(client, std::move(url)); };
}

Json StreamActions::initStream(const BridgeMessage& message)
{
    const Json payload = payloadOf(message);
    const std::optional<QString> assetId = text(payload, "assetId");
    const std::optional<QString> keyHex = text(payload, "keyHex");
    const std::optional<QString> ivHex = text(payload, "ivHex");
    if (!assetId || !keyHex || !ivHex)
        return failure("Missing assetId, keyHex, or ivHex");
    try {
        const QString streamId = m_sessions.initStream(*assetId, *keyHex, *ivHex);
        Json reply = Json::object();
        reply["success"] = true;
        reply["streamId"] = toStd(streamId);
        reply["keyHex"] = toStd(*keyHex);
        reply["ivHex"] = toStd(*ivHex);
        return reply;
    } catch (...) {
        // hexToBytes never quotes its input, so the key does not reach the log.
        return failureReply("INIT_STREAM", std::current_exception());
    }
}

Json StreamActions::disposeStream(const BridgeMessage& message)
{
    const std::optional<QString> streamId = text(payloadOf(message), "streamId");
    if (!streamId)
        return failure("Missing streamId");
    m_sessions.disposeStream(*streamId);
    return Json {{"success", true}};
}

Json StreamActions::decryptSegment(const BridgeMessage& message)
{
    const Json payload = payloadOf(message);
    const std::optional<QString> streamId = text(payload, "streamId");
    const std::optional<QString> encrypted = text(payload, "encryptedData");
    if (!streamId || !encrypted)
        return failure("Missing streamId or encryptedData");
    if (!m_sessions.hasSession(*streamId))
        return failure(toStd(QStringLiteral("Stream session not found: ") + *streamId));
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
        return dataReply(m_sessions.decryptSegment(*streamId, *decoded, name));
    } catch (...) {
        return failureReply("DECRYPT_SEGMENT", std::current_exception());
    }
}

std::optional<QByteArray> StreamActions::readLocalFile(const QString& url) const
{
    QStringList segments = QUrl(url).path(QUrl::FullyDecoded).split(u'/', Qt::SkipEmptyParts);
    if (segments.size() < 2 || (segments[0] != u"downloaded-files" && segments[0] != u"__custom"))
        return std::nullopt;
    const bool custom = segments.takeFirst() == u"__custom";
    // A custom path is absolute; on this platform that means a leading "/".
    const QString file = custom ? u'/' + segments.join(u'/')
                                : m_storage.filePath(StorageNamespace::downloadedFiles, segments.join(u'/'));
    if (!QFileInfo(file).isFile())
        throw IoError(QStringLiteral("Local file not found: ") + url);
    return readFile(file);
}

QCoro::Task<Json> StreamActions::fetchDecryptedSegment(BridgeMessage message, Fetcher fetch)
{
    const Json payload = payloadOf(message);
    const std::optional<QString> streamId = text(payload, "streamId");
    const std::optional<QString> url = text(payload, "url");
    if (!streamId || !url)
        co_return failure("Missing streamId or url");
    if (!m_sessions.hasSession(*streamId))
        co_return failure(toStd(QStringLiteral("Stream session not found: ") + *streamId));
    try {
        QByteArray data;
        std::optional<QByteArray> local;
        if (isLocalServerUrl(*url))
            local = readLocalFile(*url);
        if (local) {
            data = std::move(*local);
        } else {
            data = co_await fetch(*url);
            // Only a remote source owes us a body; the local server may answer an empty one.
            if (data.isEmpty() && !isLocalServerUrl(*url))
                throw IoError("Empty response from CDN");
        }
        co_return dataReply(m_sessions.decryptSegment(*streamId, data, *url));
    } catch (...) {
        co_return failureReply("FETCH_DECRYPTED_SEGMENT", std::current_exception());
    }
}

QCoro::Task<Json> handleInitStream(AppBridge&, BridgeMessage message)
{
    co_return StreamActions::instance().initStream(message);
}

QCoro::Task<Json> handleDisposeStream(AppBridge&, BridgeMessage message)
{
    co_return StreamActions::instance().disposeStream(message);
}

QCoro::Task<Json> handleDecryptSegment(AppBridge&, BridgeMessage message)
{
    co_return StreamActions::instance().decryptSegment(message);
}

QCoro::Task<Json> handleFetchDecryptedSegment(AppBridge& bridge, BridgeMessage message)
{
    // Remote segments come through the bridge's own HTTP client, like its other network actions.
    co_return co_await StreamActions::instance().fetchDecryptedSegment(
        std::move(message), StreamActions::clientFetcher(bridgeHttpClient(bridge)));
}

}  // namespace appshell
