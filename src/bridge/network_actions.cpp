#include "bridge/network_actions.h"

#include "bridge/app_bridge.h"
#include "bridge/bridge_reply.h"
#include "common/base64.h"
#include "common/errors.h"
#include "common/file_util.h"
#include "common/logger.h"
#include "diagnostics/task.h"
#include "platform/save_dialog.h"
#include "server/file_server.h"
#include "services/app_dio.h"
#include "services/local_storage_service.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QUrlQuery>
#include <QtConcurrent/QtConcurrentRun>

namespace appshell::network_actions {

namespace {

const Logger bridgeLog("Bridge");
// The page's own requests: the answer travels back to the page inside one JSON reply (Base64 for
// bytes), so a larger body is refused rather than held several times over in memory.
constexpr qint64 maxPageResponseBytes = qint64(32) << 20;
constexpr std::chrono::microseconds progressInterval {100'000};

// Strict Base64 (fromBase64Strict); anything else fails the action.
QByteArray decodeBase64(const std::string& text)
{
    std::optional<QByteArray> decoded = fromBase64Strict(QByteArray::fromStdString(text));
    if (!decoded)
        throw FormatError("Invalid Base64 text");
    return std::move(*decoded);
}

QUrl urlOf(const std::string& text) { return QUrl(toQString(text), QUrl::StrictMode); }

bool isJsonMediaType(const QString& contentType)
{
    const QString mime = contentType.section(QLatin1Char(';'), 0, 0).trimmed().toLower();
    return mime == QLatin1String("application/json")
           || (mime.startsWith(QLatin1String("application/")) && mime.endsWith(QLatin1String("+json")));
}

bool isListOfMaps(const Json& body)
{
    return body.is_array() && std::all_of(body.begin(), body.end(), [](const Json& item) { return item.is_object(); });
}

// key=value pairs (spaces as "+"); nested maps as key[sub], lists as the key repeated.
void formEncode(QUrlQuery& query, const QString& key, const Json& value)
{
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it)
            formEncode(query, key.isEmpty() ? toQString(it.key()) : key + u'[' + toQString(it.key()) + u']',
                       it.value());
    } else if (value.is_array()) {
        for (const Json& item : value)
            formEncode(query, key, item);
    } else {
        query.addQueryItem(key, value.is_null() ? QString() : textForm(value));
    }
}

QByteArray formBody(const Json& map)
{
    QUrlQuery query;
    formEncode(query, QString(), map);
    // QUrlQuery leaves some delimiters as they are; a form body wants them encoded.
    QByteArray out;
    for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded)) {
        if (!out.isEmpty())
            out += '&';
        out +=
            QUrl::toPercentEncoding(key).replace("%20", "+") + '=' + QUrl::toPercentEncoding(value).replace("%20", "+");
    }
    return out;
}

// The request of DART_HTTP_REQUEST: headers as the page gave them, the body by its rules.
HttpRequest pageRequest(const BridgeMessage& message)
{
    HttpRequest request;
    request.url = urlOf(*message.url);
    request.method = QByteArray::fromStdString(message.method.value_or("GET")).toUpper();
    request.acceptStatus = HttpRequest::anyStatus;
    request.maxBodyBytes = maxPageResponseBytes;
    std::optional<QString> contentType;
    for (const auto& [name, value] : message.headers.value_or(std::vector<std::pair<std::string, std::string>> {})) {
        request.headers.emplace_back(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
        if (QString::fromStdString(name).compare(QLatin1String("content-type"), Qt::CaseInsensitive) == 0)
            contentType = toQString(value);
    }
    if (!message.body || message.body->is_null())
        return request;

    const Json& body = *message.body;
    if (!contentType && (body.is_string() || body.is_object() || isListOfMaps(body))) {
        contentType = QStringLiteral("application/json");
        request.headers.emplace_back("content-type", "application/json");
    }
    if (contentType && isJsonMediaType(*contentType))
        request.body = body.is_string() ? QByteArray::fromStdString(body.get<std::string>())
                                        : QByteArray::fromStdString(dumpJson(body));
    else if (body.is_object())
        request.body = formBody(body);
    else
        request.body = textForm(body).toUtf8();
    return request;
}

Json headersJson(const HttpResponse& response)
{
    Json headers = Json::object();
    for (const auto& [name, value] : response.headers)
        headers[toStd(name)] = toStd(value);
    return headers;
}

HttpHeaders headersFromMap(const Json& map)
{
    HttpHeaders headers;
    for (auto it = map.begin(); it != map.end(); ++it)
        headers.emplace_back(QByteArray::fromStdString(it.key()), textForm(it.value()).toUtf8());
    return headers;
}

// GET with statuses below 400 and redirects followed, for the actions that fetch a file.
QCoro::Task<QByteArray> fetchBytes(AppDio& dio, std::string url)
{
    HttpRequest request {
        .url = urlOf(url), .acceptStatus = HttpRequest::statusBelow400, .redirects = Redirects::follow};
    HttpResponse response = co_await dio.request(std::move(request));
    co_return std::move(response.body);
}

// Pushes DOWNLOAD_TO_PATH's progress events, one per 100 ms at most, the completing one always.
class ProgressPusher {
public:
    ProgressPusher(AppBridge& bridge, std::string action, Json meta)
        : m_bridge(&bridge), m_action(std::move(action)), m_meta(std::move(meta))
    {
    }

    void operator()(qint64 received, qint64 total)
    {
        const auto now = std::chrono::steady_clock::now();
        const bool complete = total > 0 && received >= total;
        if (!complete && m_lastPush && now - *m_lastPush < progressInterval)
            return;
        m_lastPush = now;
        if (!m_bridge)
            return;
        Json event {{"action", m_action},
                    {"received", received},
                    {"total", total},
                    {"progress", total >= 1 ? double(received) / double(total) : 0.0}};
        for (auto it = m_meta.begin(); it != m_meta.end(); ++it)
            event[it.key()] = it.value();
        startDetached(m_bridge->pushToPage(std::move(event)));
    }

private:
    QPointer<AppBridge> m_bridge;
    std::string m_action;
    Json m_meta;
    std::optional<std::chrono::steady_clock::time_point> m_lastPush;  // none: the first is pushed
};

// The URL that fetches the file the store wrote. It is made from where the file really is (its
// path below the downloaded-files folder), not from the path the page asked for: the store
// sanitises folder names ("p.1" becomes "p_1") and deeper paths keep their middle folders.
// For the usual "folder/file" path both are the same.
std::optional<QString> storedFileUrl(const HandlerServices& services, const QString& written)
{
    const QString relative = QDir(services.storage.downloadedFilesDir()).relativeFilePath(written);
    const qsizetype slash = relative.indexOf(u'/');
    // A file directly in the area: the server skips the empty folder segment.
    if (slash < 0)
        return services.fileServer.downloadedFileUrl(QString(), relative);
    return services.fileServer.downloadedFileUrl(relative.left(slash), relative.mid(slash + 1));
}

QCoro::Task<> writeFileAtomicOffLoop(QString path, QByteArray bytes);

// Stores the bytes of DOWNLOAD_FILE and SAVE_BASE64_FILE and gives the call's answer. They go
// through a synced temporary file renamed over the target, off the event loop: a full disk
// fails the call with the cause and leaves the file that was there. `services` is the call's
// context's, which outlives the call.
QCoro::Task<Json> storeDownloaded(const HandlerServices& services, std::string path, QByteArray bytes)
{
    LocalStorageService& storage = services.storage;
    const QString written = storage.downloadedFileTarget(toQString(path));
    co_await writeFileAtomicOffLoop(written, std::move(bytes));
    const auto url = storedFileUrl(services, written);
    Json reply {{"success", true}, {"localUrl", url ? Json(toStd(*url)) : Json(nullptr)}, {"path", path}};
    if (const auto root = storage.downloadRoot())
        reply["downloadRoot"] = toStd(*root);
    co_return reply;
}

Json fail(std::string_view action) { return failureReply(action, std::current_exception()); }

// Writes and syncs the file on a pool thread: the event loop never waits for the disk. Its failure
// is carried back by hand (QtConcurrent would wrap it) and thrown here.
QCoro::Task<> writeFileAtomicOffLoop(QString path, QByteArray bytes)
{
    const QFuture<std::exception_ptr> written = QtConcurrent::run(
        [](const QString& target, const QByteArray& data) -> std::exception_ptr {
            try {
                writeFileAtomic(target, data);
                return nullptr;
            } catch (...) {
                return std::current_exception();
            }
        },
        std::move(path), std::move(bytes));
    if (const std::exception_ptr failure = co_await written)
        std::rethrow_exception(failure);
}

}  // namespace

QCoro::Task<Json> dartHttpRequest(HandlerContext& ctx, BridgeCall call)
{
    const BridgeMessage& message = call.message;
    if (!message.url)
        co_return Json {{"status", 0}, {"error", "Missing url"}};
    try {
        const auto payload = message.payloadObject();
        const bool bytes = payload && payload->value("responseType", Json()) == "bytes";
        HttpRequest request = pageRequest(message);
        const HttpResponse response = co_await ctx.http.request(std::move(request));
        Json reply {{"status", response.status}, {"headers", headersJson(response)}};
        reply["payload"] =
            bytes ? response.body.toBase64().toStdString() : QString::fromUtf8(response.body).toStdString();
        co_return reply;
    } catch (...) {
        const std::string text = errorText(std::current_exception());
        bridgeLog.error(QStringLiteral("DART_HTTP_REQUEST"), toQString(text));
        co_return Json {{"status", 0}, {"error", text}};
    }
}

QCoro::Task<Json> downloadFile(HandlerContext& ctx, BridgeCall call)
{
    try {
        const Json payload = call.message.payloadOrEmpty();
        const auto url = optString(payload, "url");
        const auto path = optString(payload, "path");
        if (!url || !path)
            co_return errorReply("Missing url or path");
        const QByteArray bytes = co_await fetchBytes(ctx.http, *url);
        if (bytes.isEmpty())
            co_return errorReply("Empty response");
        co_return co_await storeDownloaded(ctx.services, *path, bytes);
    } catch (...) {
        co_return fail("DOWNLOAD_FILE");
    }
}

QCoro::Task<Json> saveBase64File(HandlerContext& ctx, BridgeCall call)
{
    try {
        const Json payload = call.message.payloadOrEmpty();
        const auto base64 = optString(payload, "base64");
        const auto path = optString(payload, "path");
        if (!base64 || !path)
            co_return errorReply("Missing base64 or path");
        co_return co_await storeDownloaded(ctx.services, *path, decodeBase64(*base64));
    } catch (...) {
        co_return fail("SAVE_BASE64_FILE");
    }
}

QCoro::Task<Json> downloadToPath(HandlerContext& ctx, BridgeCall call)
{
    try {
        const Json payload = call.message.payloadOrEmpty();
        const std::string url = optString(payload, "url").value_or("");
        if (url.empty())
            co_return errorReply("Missing \"url\" in payload");
        const QString destPath = toQString(optString(payload, "destPath").value_or(""));
        if (destPath.isEmpty())
            co_return errorReply("Missing \"destPath\" in payload");
        const auto progressAction = optString(payload, "progressAction");
        const Json meta = optObject(payload, "progressMeta").value_or(Json::object());
        const HttpHeaders headers = headersFromMap(optObject(payload, "headers").value_or(Json::object()));

        const QString folder = QFileInfo(destPath).absolutePath();
        if (!QDir().mkpath(folder))
            throw IoError(QStringLiteral("Cannot create folder %1").arg(folder));
        // Whatever happens next, an old file never passes for the new download.
        if (QFileInfo::exists(destPath) && !QFile::remove(destPath))
            throw IoError(QStringLiteral("Cannot delete the existing file %1").arg(destPath));

        AppDio::Progress onProgress;
        if (progressAction)
            onProgress = ProgressPusher(ctx.page, *progressAction, meta);
        HttpRequest request {.url = urlOf(url),
                             .headers = headers,
                             .acceptStatus = HttpRequest::statusBelow400,
                             .redirects = Redirects::follow};
        co_await ctx.http.download(std::move(request), destPath, std::move(onProgress));
        co_return Json {{"success", true}, {"filePath", toStd(destPath)}, {"size", QFileInfo(destPath).size()}};
    } catch (...) {
        co_return fail("DOWNLOAD_TO_PATH");
    }
}

QCoro::Task<Json> saveFileToDownloads(HandlerContext& ctx, BridgeCall call)
{
    try {
        const Json payload = call.message.payloadOrEmpty();
        const auto filename = optString(payload, "filename");
        const auto url = optString(payload, "url");
        const auto base64 = optString(payload, "base64");
        if (!filename || (!url && !base64))
            co_return errorReply("Missing filename, and either url or base64");

        QByteArray bytes;
        if (url) {
            bytes = co_await fetchBytes(ctx.http, *url);
            if (bytes.isEmpty())
                co_return errorReply("Empty response from URL");
        } else {
            bytes = decodeBase64(*base64);
        }
        const std::optional<QString> target = co_await ctx.services.saveDialog.askSavePath(toQString(*filename));
        if (!target || target->isEmpty())
            co_return errorReply("Cancelled");
        co_await writeFileAtomicOffLoop(*target, std::move(bytes));
        co_return Json {{"success", true}, {"path", toStd(*target)}};
    } catch (...) {
        co_return fail("SAVE_FILE_TO_DOWNLOADS");
    }
}

}  // namespace appshell::network_actions
