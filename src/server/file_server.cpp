#include "server/file_server.h"

#include "common/allocator.h"
#include "common/errors.h"
#include "common/logger.h"
#include "common/path_util.h"
#include "common/url_text.h"
#include "platform/peer_user.h"
#include "server/byte_range.h"
#include "server/mime_types.h"
#include "server/random_token.h"
#include "server/stream_sessions.h"
#include "services/app_variant.h"
#include "services/local_storage_service.h"
#include "services/pool_thread_crypto.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QStringDecoder>
#include <QTcpServer>
#include <QUrl>
#include <QtConcurrent>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace appshell {

namespace {

const Logger kLog("FileServer");

// Hands each accepted socket descriptor over before Qt wraps it, so that a connection can be
// refused before any TLS work is spent on it.
class DescriptorServer : public QTcpServer {
public:
    DescriptorServer(std::function<void(qintptr)> accept, QObject* parent)
        : QTcpServer(parent), m_accept(std::move(accept))
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override { m_accept(descriptor); }

private:
    std::function<void(qintptr)> m_accept;
};

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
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

// The open regular file at `path` and its size; no file when there is none, or when it is reached
// through a link that leads out of `folders` (empty: no such rule). The type is checked before
// opening: opening a FIFO would block the event loop until a writer appears, and opening a device
// can act on it. The folder rule is checked on the open descriptor, so the bytes sent come from
// the file that passed it. Throws IoError when the file exists but cannot be read.
struct OpenedFile {
    std::unique_ptr<OpenFile> file;
    qint64 size = 0;
};

std::optional<OpenedFile> openServedFile(const QString& path, const QStringList& folders)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    if (::stat(native.constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        throw IoError(QStringLiteral("Cannot open ") + path + QStringLiteral(": ")
                      + QString::fromLocal8Bit(std::strerror(errno)));
    auto file = std::make_unique<OpenFile>(fd, path);
    // The path may have changed between the two looks: what counts is what was opened.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    if (!folders.isEmpty()) {
        const QString real = openFileRealLocation(fd, path);
        if (std::none_of(folders.cbegin(), folders.cend(),
                         [&real](const QString& folder) { return realLocationInside(real, folder); }))
            return std::nullopt;
    }
    return OpenedFile {std::move(file), qint64(info.st_size)};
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

FileServer::FileServer(LocalStorageService& storage, StreamSessions& sessions, IdentitySource identity, Options options)
    : m_storage(storage), m_sessions(sessions), m_identity(std::move(identity)), m_options(std::move(options)),
      m_secret(randomHexToken(16))
{
    // Freed connection buffers go back to the system once the connections have settled, so a
    // burst of stalled responses does not leave the process large.
    m_trimTimer.setSingleShot(true);
    m_trimTimer.setInterval(2000);
    connect(&m_trimTimer, &QTimer::timeout, this, [] { allocator::releaseFreeMemory(); });
}

FileServer::~FileServer() = default;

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
        // Exceptions do not cross QtConcurrent's future reliably: carry them by hand. The TLS
        // context is made there too (OpenSSL's first use, the key's parse and check): made here,
        // it would hold the event loop at start-up, while Chromium starts on it.
        struct Outcome {
            std::unique_ptr<TlsContext> tls;
            std::exception_ptr error;
        };
        auto outcome = std::make_shared<Outcome>();
        // Named before co_await: GCC 12 destroys temporaries of a co_await expression twice (here
        // the closure, and with it a reference to the outcome).
        QFuture<void> making = QtConcurrent::run(
            [outcome](IdentitySource source) {
                const PoolThreadCrypto poolThread;
                try {
                    outcome->tls = std::make_unique<TlsContext>(source());
                } catch (...) {
                    outcome->error = std::current_exception();
                }
            },
            m_identity);
        co_await making;
        if (outcome->error)
            std::rethrow_exception(outcome->error);
        if (!self)
            throw StateError("FileServer was destroyed while starting");
        std::unique_ptr<TlsContext> tls = std::move(outcome->tls);

        auto* server = new DescriptorServer([this](qintptr descriptor) { acceptConnection(descriptor); }, this);
        if (!server->listen(QHostAddress::LocalHost, 0)) {
            const QString error = server->errorString();
            delete server;
            throw IoError(QStringLiteral("Cannot listen on 127.0.0.1: ") + error);
        }
        m_tls = std::move(tls);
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

void FileServer::acceptConnection(qintptr descriptor)
{
    // Another user of the machine could otherwise read every file of this one through the
    // "/__custom/" route once it learnt the secret, and could take the descriptors anyway.
    const std::optional<uint> peer = localPeerUid(descriptor);
    if (!peer || *peer != currentUid()) {
        ::close(int(descriptor));
        // A flood must not flood the log as well: the first refusal, then every thousandth.
        if (m_refused++ % 1000 == 0)
            kLog.warn(QStringLiteral("Refused a connection from ")
                      + (peer ? QStringLiteral("user ") + QString::number(*peer) : QStringLiteral("an unknown user"))
                      + QStringLiteral(" (") + QString::number(m_refused) + QStringLiteral(" so far)"));
        return;
    }
    if (!makeRoomForConnection()) {
        ::close(int(descriptor));
        return;
    }
    auto* socket = new TlsSocket(descriptor, *m_tls);  // owns the descriptor from here on
    if (!socket->isOpen()) {
        delete socket;
        return;
    }
    HttpConnection::Limits limits = m_options.limits;
    limits.handshakeTimeoutMs = m_options.handshakeTimeoutMs;
    auto* connection = new HttpConnection(
        socket, [this](const ServerRequest& request) { return handleRequest(request); }, limits, this);
    m_connections.append(connection);
    connect(connection, &QObject::destroyed, this, [this, connection] {
        m_connections.removeOne(connection);
        m_trimTimer.start();
    });
    socket->startServerEncryption();
}

// Closes what must go for one more connection; false when the new one has to be refused.
bool FileServer::makeRoomForConnection()
{
    auto oldest = [this](auto&& eligible) -> HttpConnection* {
        HttpConnection* found = nullptr;
        for (HttpConnection* connection : std::as_const(m_connections))
            if (eligible(connection) && (!found || connection->lastActivity() < found->lastActivity()))
                found = connection;
        return found;
    };
    auto drop = [this](HttpConnection* connection) {
        m_connections.removeOne(connection);
        connection->abort();
    };
    const auto handshakes = std::count_if(m_connections.cbegin(), m_connections.cend(),
                                          [](const HttpConnection* c) { return c->isHandshaking(); });
    if (handshakes >= m_options.maxHandshakes)
        drop(oldest([](const HttpConnection* c) { return c->isHandshaking(); }));
    if (m_connections.size() < m_options.maxConnections)
        return true;
    HttpConnection* idle = oldest([](const HttpConnection* c) { return c->isIdle(); });
    if (!idle)
        return false;
    drop(idle);
    return true;
}

std::optional<QString> FileServer::baseUrl() const
{
    if (!m_port)
        return std::nullopt;
    return QStringLiteral("https://localhost:") + QString::number(*m_port) + u'/' + QString::fromLatin1(m_secret);
}

std::optional<QString> FileServer::sdkUrl(const QString& bundleFolder, const QString& entryPath) const
{
    const std::optional<QString> base = baseUrl();
    if (!base)
        return std::nullopt;
    return *base + QStringLiteral("/sdk/") + percentEncodePath(bundleFolder) + u'/' + percentEncodePath(entryPath);
}

std::optional<QString> FileServer::downloadedFileUrl(const QString& folder, const QString& fileName) const
{
    const std::optional<QString> base = baseUrl();
    if (!base)
        return std::nullopt;
    return *base + QStringLiteral("/downloaded-files/") + percentEncodePath(folder) + u'/'
           + percentEncodePath(fileName);
}

bool FileServer::isOwnOrigin(QByteArrayView origin) const
{
    if (origin.isEmpty() || !m_port)
        return false;
    const QByteArray port = ':' + QByteArray::number(*m_port);
    if (origin == "https://localhost" + port || origin == "https://127.0.0.1" + port)
        return true;
    if (m_options.devOrigins)
        for (const QString& url : m_options.devOrigins())
            if (origin == originOf(url).toLatin1())
                return true;
    return false;
}

// CORS answers name the requesting origin only when it is one of the shell's own; resource
// policy lets own pages of other origins (development servers) embed the files, and no one else.
void FileServer::addAccessHeaders(ServerResponse& response, const ServerRequest& request) const
{
    const std::optional<QByteArrayView> origin = request.header("origin");
    if (origin && isOwnOrigin(*origin))
        response.addHeader("access-control-allow-origin", *origin);
    response.addHeader("vary", "Origin");
    response.addHeader("access-control-allow-headers", "Range");
    response.addHeader("access-control-allow-methods", "GET, HEAD, OPTIONS");
    response.addHeader("access-control-expose-headers", "Accept-Ranges, Content-Length, Content-Range");
    // Embedding requests (images, media) carry no Origin; the referrer's origin tells who asks.
    bool ownEmbedder = origin && isOwnOrigin(*origin);
    if (!ownEmbedder)
        if (const std::optional<QByteArrayView> referer = request.header("referer"))
            ownEmbedder = isOwnOrigin(originOf(QString::fromLatin1(*referer)).toLatin1());
    response.addHeader("cross-origin-resource-policy", ownEmbedder ? "cross-origin" : "same-origin");
}

ServerResponse FileServer::textResponse(const ServerRequest& request, int status, QByteArrayView text) const
{
    ServerResponse response(status);
    addAccessHeaders(response, request);
    response.setTextBody(text);
    return response;
}

// A status with no body: the length is still announced, so the connection can stay open.
ServerResponse FileServer::emptyResponse(const ServerRequest& request, int status) const
{
    ServerResponse response(status);
    addAccessHeaders(response, request);
    if (status != 204)
        response.addHeader("content-length", "0");
    return response;
}

ServerResponse FileServer::handleRequest(const ServerRequest& request)
{
    // Everything but the health check is below "/<secret>/". The comparison takes the same time
    // wherever a guess goes wrong.
    QByteArrayView path = request.path;
    const qsizetype secretEnd = 1 + m_secret.size();
    const bool secretGiven = path.size() > secretEnd && path[secretEnd] == '/'
                             && equalInConstantTime(path.sliced(1, m_secret.size()), m_secret);
    if (secretGiven)
        path = path.sliced(secretEnd);
    else if (path != "/health")
        return textResponse(request, 404, "Not Found");

    if (request.method == "OPTIONS")
        return emptyResponse(request, 204);
    if (request.method != "GET" && request.method != "HEAD") {
        ServerResponse response = emptyResponse(request, 405);
        response.closeAfter = true;
        return response;
    }
    QElapsedTimer stopwatch;
    stopwatch.start();
    try {
        ServerResponse response = route(request, path);
        if (!path.startsWith("/sdk/"))
            addUserFileHeaders(response);
        return response;
    } catch (const std::exception& error) {
        kLog.error(QStringLiteral("Error handling ") + QString::fromUtf8(path) + QStringLiteral(" (")
                       + QString::number(stopwatch.elapsed()) + QStringLiteral("ms)"),
                   error);
        return textResponse(request, 500, "Internal Server Error");
    }
}

QStringList FileServer::downloadFolders() const
{
    QStringList folders {m_storage.namespaceDir(StorageNamespace::downloadedFiles)};
    if (const std::optional<QString> root = m_storage.downloadRoot())
        folders << *root;
    return folders;
}

ServerResponse FileServer::route(const ServerRequest& request, QByteArrayView path)
{
    struct AreaRoute {
        QByteArrayView prefix;
        StorageNamespace ns;
    };
    if (path.startsWith("/sdk/")) {
        const QString file = m_storage.filePath(StorageNamespace::staticSdkAssets, decodeRest(path.sliced(5)));
        return serveFile(request, file, {m_storage.namespaceDir(StorageNamespace::staticSdkAssets)},
                         "SDK Asset Not Found", CacheHeader::sdk);
    }
    if (path.startsWith("/__custom/")) {
        // The rest is an absolute local path; on this platform absolute paths begin with "/".
        const QString file = u'/' + decodeRest(path.sliced(10));
        return serveFile(request, file, {}, "File Not Found", CacheHeader::none);
    }
    if (path.startsWith("/downloaded-files/")) {
        const QString file = m_storage.resolveDownloadedFile(decodeRest(path.sliced(18)));
        return serveFile(request, file, downloadFolders(), "File Not Found", CacheHeader::none);
    }
    static constexpr AreaRoute areaRoutes[] = {
        {"/static-sdk-assets/", StorageNamespace::staticSdkAssets},
        {"/projects/", StorageNamespace::projects},
        {"/__global/", StorageNamespace::global},
    };
    for (const AreaRoute& areaRoute : areaRoutes) {
        if (path.startsWith(areaRoute.prefix)) {
            const QString file = m_storage.filePath(areaRoute.ns, decodeRest(path.sliced(areaRoute.prefix.size())));
            return serveFile(request, file, {m_storage.namespaceDir(areaRoute.ns)}, "File Not Found",
                             CacheHeader::none);
        }
    }
    if (path == "/decrypt-audio")
        return serveDecryptedAudio(request);
    if (path == "/health")
        return textResponse(request, 200, "OK");
    return textResponse(request, 404, "Not Found");
}

ServerResponse FileServer::serveFile(const ServerRequest& request, const QString& file, const QStringList& folders,
                                     QByteArrayView notFoundText, CacheHeader cache)
{
    std::optional<OpenedFile> opened = openServedFile(file, folders);
    if (!opened)
        return textResponse(request, 404, notFoundText);
    std::unique_ptr<OpenFile> input = std::move(opened->file);
    const qint64 size = opened->size;

    ServerResponse response(200);
    response.addHeader("content-type", mimeTypeFor(file));
    addAccessHeaders(response, request);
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
        return textResponse(request, 400, "Missing sid or p");
    if (!m_sessions.hasSession(streamId))
        return textResponse(request, 403, "No decryption session");
    const QString file = m_storage.resolveDownloadedFile(relativePath);
    std::optional<OpenedFile> opened = openServedFile(file, downloadFolders());
    if (!opened)
        return textResponse(request, 404, "Encrypted file not found");
    std::unique_ptr<OpenFile> input = std::move(opened->file);
    const qint64 size = opened->size;

    ServerResponse response(200);
    response.addHeader("content-type", sniffAudioType(file, m_sessions, streamId));
    addAccessHeaders(response, request);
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
