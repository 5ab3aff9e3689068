#include "server/file_server.h"

#include "common/errors.h"
#include "common/logger.h"
#include "server/byte_range.h"
#include "server/mime_types.h"
#include "server/stream_sessions.h"
#include "services/local_storage_service.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QStringDecoder>
#include <QtConcurrent>

namespace appshell {

namespace {

const Logger kLog("FileServer");

ServerResponse textResponse(int status, QByteArrayView text)
{
    ServerResponse response(status);
    addCorsHeaders(response);
    response.setTextBody(text);
    return response;
}

// A status with no body: the length is still announced, so the connection can stay open.
ServerResponse emptyResponse(int status)
{
    ServerResponse response(status);
    addCorsHeaders(response);
    if (status != 204)
        response.addHeader("content-length", "0");
    return response;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The part of a request path after a route prefix: percent-decoded as UTF-8 ("+" stays "+"),
// empty segments left out, joined with "/". Throws FormatError for a broken escape, invalid
// UTF-8 or a NUL, which no file name can hold.
QString decodeRest(QByteArrayView encoded)
{
    QByteArray bytes;
    bytes.reserve(encoded.size());
    for (qsizetype i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            bytes.append(encoded[i]);
            continue;
        }
        const int high = i + 2 < encoded.size() ? hexValue(encoded[i + 1]) : -1;
        const int low = high >= 0 ? hexValue(encoded[i + 2]) : -1;
        if (low < 0)
            throw FormatError("Invalid percent-encoding in request path");
        bytes.append(char(high * 16 + low));
        i += 2;
    }
    if (bytes.contains('\0'))
        throw FormatError("NUL in request path");
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(bytes);
    if (decoder.hasError())
        throw FormatError("Invalid UTF-8 in request path");
    return text.split(u'/', Qt::SkipEmptyParts).join(u'/');
}

// The open file, or nullptr when there is no regular file at `path`. The type is checked before
// opening: opening a FIFO would block the event loop until a writer appears. Throws IoError when
// the file exists but cannot be read.
std::unique_ptr<QFile> openIfFile(const QString& path)
{
    if (!QFileInfo(path).isFile())
        return nullptr;
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw IoError(QStringLiteral("Cannot open ") + path + QStringLiteral(": ") + file->errorString());
    return file;
}

// Everything outside the bundles' own files may be a user's file (a download, an attachment): it
// must never run as a page of the app's origin, whatever it holds. The sandbox gives a document
// an opaque origin without scripts; nosniff keeps the browser from reading a file as another type.
void addUserFileHeaders(ServerResponse& response)
{
    response.addHeader("content-security-policy", "sandbox");
    response.addHeader("x-content-type-options", "nosniff");
}

QByteArray contentRange(qint64 first, qint64 last, qint64 size)
{
    return "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/' + QByteArray::number(size);
}

}  // namespace

void addCorsHeaders(ServerResponse& response)
{
    response.addHeader("access-control-allow-origin", "*");
    response.addHeader("access-control-allow-headers", "Range");
    response.addHeader("access-control-allow-methods", "GET, HEAD, OPTIONS");
    response.addHeader("access-control-expose-headers", "Accept-Ranges, Content-Length, Content-Range");
}

FileServer::FileServer(LocalStorageService& storage, StreamSessions& sessions, IdentitySource identity, Options options)
    : m_storage(storage)
    , m_sessions(sessions)
    , m_identity(std::move(identity))
    , m_options(options)
{
}

FileServer::~FileServer() = default;

FileServer& FileServer::instance()
{
    static FileServer* server = new FileServer(LocalStorageService::instance(), StreamSessions::instance(),
                                               [] { return TlsIdentity::installed(); }, Options {});
    return *server;
}

QCoro::Task<int> FileServer::start()
{
    if (m_port) {
        kLog.info(QStringLiteral("Already running on port ") + QString::number(*m_port));
        co_return *m_port;
    }
    QPointer<FileServer> self(this);
    if (m_starting) {
        // A start is under way: wait for its outcome instead of binding a second port.
        while (self && m_starting)
            co_await QCoro::sleepFor(std::chrono::milliseconds(10));
        if (!self || !m_port)
            throw StateError("FileServer start failed");
        co_return *m_port;
    }
    m_starting = true;
    try {
        // Exceptions do not cross QtConcurrent's future reliably: carry them by hand.
        struct Outcome {
            std::optional<TlsIdentity> identity;
            std::exception_ptr error;
        };
        Outcome outcome = co_await QtConcurrent::run([](IdentitySource source) {
            Outcome result;
            try {
                result.identity = source();
            } catch (...) {
                result.error = std::current_exception();
            }
            return result;
        }, m_identity);
        if (outcome.error)
            std::rethrow_exception(outcome.error);
        const TlsIdentity& identity = *outcome.identity;
        if (!self)
            throw StateError("FileServer was destroyed while starting");
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(identity.certificate());
        tls.setPrivateKey(identity.privateKey());
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        tls.setProtocol(QSsl::TlsV1_2OrLater);
        if (tls.localCertificate().isNull() || tls.privateKey().isNull())
            throw AppError("The TLS certificate or key cannot be read");

        auto* server = new QSslServer(this);
        server->setSslConfiguration(tls);
        server->setHandshakeTimeout(m_options.handshakeTimeoutMs);
        server->setMaxPendingConnections(1024);
        connect(server, &QSslServer::pendingConnectionAvailable, this, &FileServer::acceptConnections);
        if (!server->listen(QHostAddress::LocalHost, 0)) {
            const QString error = server->errorString();
            delete server;
            throw IoError(QStringLiteral("Cannot listen on 127.0.0.1: ") + error);
        }
        m_server = server;
        m_port = server->serverPort();
        m_starting = false;
        kLog.success(QStringLiteral("Started on https://localhost:") + QString::number(*m_port));
        co_return *m_port;
    } catch (const std::exception& error) {
        if (self)
            m_starting = false;
        kLog.error(QStringLiteral("Failed to start"), error);
        throw;
    }
}

void FileServer::acceptConnections()
{
    while (m_server->hasPendingConnections()) {
        auto* socket = qobject_cast<QSslSocket*>(m_server->nextPendingConnection());
        if (!socket)
            continue;
        new HttpConnection(socket, [this](const ServerRequest& request) { return handleRequest(request); },
                           m_options.limits, this);
    }
}

std::optional<QString> FileServer::baseUrl() const
{
    if (!m_port)
        return std::nullopt;
    return QStringLiteral("https://localhost:") + QString::number(*m_port);
}

std::optional<QString> FileServer::sdkUrl(const QString& bundleFolder, const QString& entryPath) const
{
    const std::optional<QString> base = baseUrl();
    if (!base)
        return std::nullopt;
    return *base + QStringLiteral("/sdk/") + bundleFolder + u'/' + entryPath;
}

std::optional<QString> FileServer::downloadedFileUrl(const QString& folder, const QString& fileName) const
{
    const std::optional<QString> base = baseUrl();
    if (!base)
        return std::nullopt;
    return *base + QStringLiteral("/downloaded-files/") + folder + u'/' + fileName;
}

ServerResponse FileServer::handleRequest(const ServerRequest& request)
{
    if (request.method == "OPTIONS")
        return emptyResponse(204);
    if (request.method != "GET" && request.method != "HEAD") {
        ServerResponse response = emptyResponse(405);
        response.closeAfter = true;
        return response;
    }
    QElapsedTimer stopwatch;
    stopwatch.start();
    try {
        ServerResponse response = route(request);
        if (!request.path.startsWith("/sdk/"))
            addUserFileHeaders(response);
        return response;
    } catch (const std::exception& error) {
        kLog.error(QStringLiteral("Error handling ") + QString::fromUtf8(request.path) + QStringLiteral(" (")
                       + QString::number(stopwatch.elapsed()) + QStringLiteral("ms)"),
                   error);
        return textResponse(500, "Internal Server Error");
    }
}

ServerResponse FileServer::route(const ServerRequest& request)
{
    const QByteArrayView path = request.path;
    struct AreaRoute {
        QByteArrayView prefix;
        StorageNamespace ns;
    };
    if (path.startsWith("/sdk/")) {
        const QString file = m_storage.filePath(StorageNamespace::staticSdkAssets, decodeRest(path.sliced(5)));
        return serveFile(request, file, "SDK Asset Not Found", CacheHeader::sdk);
    }
    if (path.startsWith("/__custom/")) {
        // The rest is an absolute local path; on this platform absolute paths begin with "/".
        const QString file = u'/' + decodeRest(path.sliced(10));
        return serveFile(request, file, "File Not Found", CacheHeader::none);
    }
    if (path.startsWith("/downloaded-files/")) {
        const QString file = m_storage.resolveDownloadedFile(decodeRest(path.sliced(18)));
        return serveFile(request, file, "File Not Found", CacheHeader::none);
    }
    static constexpr AreaRoute areaRoutes[] = {
        {"/static-sdk-assets/", StorageNamespace::staticSdkAssets},
        {"/projects/", StorageNamespace::projects},
        {"/__global/", StorageNamespace::global},
    };
    for (const AreaRoute& areaRoute : areaRoutes) {
        if (path.startsWith(areaRoute.prefix)) {
            const QString file = m_storage.filePath(areaRoute.ns, decodeRest(path.sliced(areaRoute.prefix.size())));
            return serveFile(request, file, "File Not Found", CacheHeader::none);
        }
    }
    if (path == "/decrypt-audio")
        return serveDecryptedAudio(request);
    if (path == "/health")
        return textResponse(200, "OK");
    return textResponse(404, "Not Found");
}

ServerResponse FileServer::serveFile(const ServerRequest& request, const QString& file, QByteArrayView notFoundText,
                                   CacheHeader cache)
{
    std::unique_ptr<QFile> input = openIfFile(file);
    if (!input)
        return textResponse(404, notFoundText);
    const qint64 size = input->size();

    ServerResponse response(200);
    response.addHeader("content-type", mimeTypeFor(file));
    addCorsHeaders(response);
    if (cache == CacheHeader::sdk)
        response.addHeader("cache-control", "public, max-age=86400");
    response.addHeader("accept-ranges", "bytes");

    const RangeDecision range = decideRange(request.header("range"), size, RangePolicy::strict);
    switch (range.kind) {
    case RangeDecision::Kind::whole:
        response.addHeader("content-length", QByteArray::number(size));
        if (size > 0)
            response.stream = std::make_unique<FileBodySource>(std::move(input), 0, size);
        break;
    case RangeDecision::Kind::partial:
        response.status = 206;
        response.addHeader("content-length", QByteArray::number(range.length()));
        response.addHeader("content-range", contentRange(range.first, range.last, size));
        response.stream = std::make_unique<FileBodySource>(std::move(input), range.first, range.length());
        break;
    case RangeDecision::Kind::unsatisfiable:
        response.status = 416;
        response.addHeader("content-range", "bytes */" + QByteArray::number(size));
        response.addHeader("content-length", "0");
        break;
    }
    return response;
}

ServerResponse FileServer::serveDecryptedAudio(const ServerRequest& request)
{
    const QString streamId = request.queryParameter(QStringLiteral("sid")).value_or(QString());
    const QString relativePath = request.queryParameter(QStringLiteral("p")).value_or(QString());
    if (streamId.isEmpty() || relativePath.isEmpty())
        return textResponse(400, "Missing sid or p");
    if (!m_sessions.hasSession(streamId))
        return textResponse(403, "No decryption session");
    const QString file = m_storage.resolveDownloadedFile(relativePath);
    std::unique_ptr<QFile> input = openIfFile(file);
    if (!input)
        return textResponse(404, "Encrypted file not found");
    const qint64 size = input->size();

    ServerResponse response(200);
    response.addHeader("content-type", sniffAudioType(file, m_sessions, streamId));
    addCorsHeaders(response);
    response.addHeader("accept-ranges", "bytes");

    RangeDecision range = decideRange(request.header("range"), size, RangePolicy::lenient);
    if (range.kind == RangeDecision::Kind::unsatisfiable) {
        response.status = 416;
        response.addHeader("content-range", "bytes */" + QByteArray::number(size));
        response.addHeader("content-length", "0");
        return response;
    }
    if (range.kind == RangeDecision::Kind::whole) {
        range.first = 0;
        range.last = size - 1;
    } else {
        response.status = 206;
    }
    response.addHeader("content-length", QByteArray::number(range.length()));
    if (response.status == 206)
        response.addHeader("content-range", contentRange(range.first, range.last, size));
    if (request.method == "HEAD" || range.length() == 0)
        return response;

    const qint64 skip = range.first % 16;
    std::unique_ptr<CtrCipher> cipher = m_sessions.cipherAt(streamId, range.first - skip);
    if (!cipher) {
        // The session went away: the head is sent, the body is not.
        response.closeAfter = true;
        response.sendBody = false;
        return response;
    }
    response.stream = std::make_unique<DecryptingBodySource>(std::move(input), std::move(cipher), range.first - skip,
                                                             skip, range.length());
    return response;
}

QByteArray FileServer::sniffAudioType(const QString& file, const StreamSessions& sessions, const QString& streamId)
{
    static const QByteArray fallback = "audio/mp4";
    try {
        QFile input(file);
        if (!input.open(QIODevice::ReadOnly))
            return fallback;
        const qint64 size = input.size();
        if (size <= 11)
            return fallback;
        std::unique_ptr<CtrCipher> cipher = sessions.cipherAt(streamId, 0);
        if (!cipher)
            return fallback;
        const QByteArray head = cipher->apply(input.read(std::min<qint64>(16, size)));
        auto at = [&head](int i) { return static_cast<unsigned char>(head[i]); };
        if (head.size() >= 8 && head.mid(4, 4) == "ftyp")
            return "audio/mp4";
        if (head.size() >= 3 && head.startsWith("ID3"))
            return "audio/mpeg";
        if (head.size() >= 2 && at(0) == 0xff && at(1) >= 0xe0)
            return "audio/mpeg";
        if (head.size() >= 4 && head.startsWith("OggS"))
            return "audio/ogg";
        if (head.size() >= 4 && head.startsWith("RIFF"))
            return "audio/wav";
        return fallback;
    } catch (...) {
        return fallback;
    }
}

}  // namespace appshell
