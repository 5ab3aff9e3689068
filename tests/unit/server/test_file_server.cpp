// The file server over real TLS connections on loopback.
#include "common/errors.h"
#include "unit/server/file_server_fixture.h"
#include "unit/server/openssl_cli.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSslSocket>
#include <QStandardPaths>
#include <sys/stat.h>

using namespace appshell;
using namespace appshell::test;

namespace {

// /health answers without the secret.
const QByteArray prefixlessHealth = "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

// Byte i is (7i + i/251) & 0xff. The i/251 term keeps the sequence from repeating every 256 bytes;
// for example, byte 251 is (1757 + 1) & 0xff = 222, so a block served from the wrong offset does
// not compare equal.
QByteArray pattern(qsizetype size)
{
    QByteArray out(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char((i * 7 + i / 251) & 0xff);
    return out;
}

// A request that names no origin (as a fetch of the page's own origin, or a foreign embedder)
// gets no CORS grant and a same-origin resource policy.
void expectCors(const RawResponse& response, const char* context)
{
    // The test clients send no Origin header, so no allow-origin grant is expected; the other CORS
    // headers are present on every response checked here.
    EXPECT_FALSE(response.hasHeader("access-control-allow-origin")) << context;
    EXPECT_EQ(response.header("access-control-allow-headers").value_or("?"), "Range") << context;
    EXPECT_EQ(response.header("access-control-allow-methods").value_or("?"), "GET, HEAD, OPTIONS") << context;
    EXPECT_EQ(response.header("access-control-expose-headers").value_or("?"),
              "Accept-Ranges, Content-Length, Content-Range")
        << context;
    EXPECT_EQ(response.header("cross-origin-resource-policy").value_or("?"), "same-origin") << context;
}

// Uses the fixture's default options.
class FileServerTest : public FileServerFixture {};

}  // namespace

TEST_F(FileServerTest, UrlTable)
{
    writeFile(QStringLiteral("static-sdk-assets/b1/index.html"), "<html>sdk</html>");
    writeFile(QStringLiteral("static-sdk-assets/b1/sub dir/a b.js"), "js");
    writeFile(QStringLiteral("projects/p1/doc.txt"), "project doc");
    writeFile(QStringLiteral("projects/p1/a+b.txt"), "plus");
    writeFile(QStringLiteral("projects/p_1/x_y/doc.txt"), "sanitised folders");
    writeFile(QStringLiteral("__global/g.json"), "{}");
    writeFile(QStringLiteral("downloaded-files/p1/a b.mp3"), "mp3 bytes");
    writeFile(QStringLiteral("downloaded-files/p1/caf\u00e9.txt"), "accent");
    writeFile(QStringLiteral("downloaded-files/p1/attachment.html"), "<script>1</script>");
    writeFile(QStringLiteral("downloaded-files/p1/attachment.svg"), "<svg onload='1'/>");
    // The file's absolute path, with spaces escaped as %20, is appended after /__custom.
    const QByteArray custom = writeFile(QStringLiteral("elsewhere/c d.txt"), "custom").toUtf8().replace(" ", "%20");
    // Opening a FIFO would block until a writer comes: the server must not even try.
    const QByteArray fifo = QFile::encodeName(m_root.filePath(QStringLiteral("elsewhere/pipe")));
    // The FIFO sits under elsewhere/, which writeFile has already created.
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);

    struct Row {
        QByteArray target;
        int status;
        QByteArray body;
    };
    // A doubled slash before the route name gives 404, while doubled slashes inside the path are
    // collapsed. /sdk/b1 names a folder and gets 404. The query string is ignored and + stays a
    // literal plus. Escapes that leave the namespace, malformed escapes, bad UTF-8 and %00 all
    // give 500.
    const Row rows[] = {
        {"/sdk/b1/index.html", 200, "<html>sdk</html>"},
        {"/sdk/b1/sub%20dir/a%20b.js", 200, "js"},
        {"//sdk/b1/index.html", 404, "Not Found"},
        {"/sdk//b1///index.html", 200, "<html>sdk</html>"},
        {"/sdk/b1/missing.html", 404, "SDK Asset Not Found"},
        {"/sdk/b1", 404, "SDK Asset Not Found"},  // a folder is not a file
        {"/sdk", 404, "Not Found"},
        {"/static-sdk-assets/b1/index.html", 200, "<html>sdk</html>"},
        {"/projects/p1/doc.txt?cache=1", 200, "project doc"},
        {"/projects/p1/a+b.txt", 200, "plus"},
        // Folder segments are mapped as the store maps them; the file name is kept.
        {"/projects/p%201/x.y/doc.txt", 200, "sanitised folders"},
        {"/__global/g.json", 200, "{}"},
        {"/downloaded-files/p1/a%20b.mp3", 200, "mp3 bytes"},
        {"/downloaded-files/p1/caf%C3%A9.txt", 200, "accent"},
        {"/downloaded-files/p1/none.mp3", 404, "File Not Found"},
        {"/downloaded-files/p1/attachment.html", 200, "<script>1</script>"},
        {"/downloaded-files/p1/attachment.svg", 200, "<svg onload='1'/>"},
        {"/__custom" + custom, 200, "custom"},
        {"/__custom/no/such/file", 404, "File Not Found"},
        {"/__custom" + fifo, 404, "File Not Found"},
        {"/health", 200, "OK"},
        {"/health/", 404, "Not Found"},
        {"/decrypt-audio/x", 404, "Not Found"},
        {"/", 404, "Not Found"},
        // In the namespace routes ".." folders are kept only in their sanitised form "__".
        {"/projects/p1/../../__global/g.json", 404, "File Not Found"},
        {"/projects/%2e%2e/__global/g.json", 404, "File Not Found"},
        // Paths that leave their folder, broken escapes and broken UTF-8 are server errors.
        {"/projects/..", 500, "Internal Server Error"},
        {"/__global/%2E%2E", 500, "Internal Server Error"},
        {"/sdk/../projects/p1/doc.txt", 500, "Internal Server Error"},
        {"/downloaded-files/..%2F..%2Fprojects/p1/doc.txt", 500, "Internal Server Error"},
        {"/projects/%zz", 500, "Internal Server Error"},
        {"/projects/%4", 500, "Internal Server Error"},
        {"/projects/%C3%28", 500, "Internal Server Error"},
        {"/projects/a%00b", 500, "Internal Server Error"},
    };
    // One keep-alive connection serves every row, including the 404 and 500 rows.
    auto client = connect();
    for (const Row& row : rows) {
        const std::optional<RawResponse> response = client->request("GET", row.target);
        ASSERT_TRUE(response) << row.target.constData();
        EXPECT_EQ(response->status, row.status) << row.target.constData();
        EXPECT_EQ(response->body, row.body) << row.target.constData();
        expectCors(*response, row.target.constData());
        // Only the bundles' own files may run as pages of the app's origin.
        const bool bundle = row.target.startsWith("/sdk/");
        // 500 rows skip the content-security-policy and nosniff checks.
        if (row.status != 500) {
            EXPECT_EQ(response->header("content-security-policy").value_or("-"), bundle ? "-" : "sandbox")
                << row.target.constData();
            EXPECT_EQ(response->header("x-content-type-options").value_or("-"), bundle ? "-" : "nosniff")
                << row.target.constData();
        }
        // Every answer other than 200 carries its message as UTF-8 plain text, whatever file type
        // was asked for.
        if (row.status != 200) {
            EXPECT_EQ(response->header("content-type").value_or("?"), "text/plain; charset=utf-8")
                << row.target.constData();
        }
    }
    // The same connection answered every row.
    EXPECT_TRUE(client->isConnected());
}

TEST_F(FileServerTest, DownloadRootComesFirst)
{
    const QString chosen = m_root.filePath(QStringLiteral("chosen"));
    writeFile(QStringLiteral("chosen/p1/both.mp3"), "from the download root");
    writeFile(QStringLiteral("downloaded-files/p1/both.mp3"), "from the default folder");
    writeFile(QStringLiteral("downloaded-files/p1/old.mp3"), "only in the default folder");
    // The record points the download root at chosen; loadDownloadRoot must run before the server
    // sees the new root.
    m_storage->saveRecord(StorageNamespace::global, QStringLiteral("download_root"),
                          Json {{"activePath", toStd(chosen)}});
    m_storage->loadDownloadRoot();
    // A file present in both folders comes from the chosen root.
    EXPECT_EQ(get("/downloaded-files/p1/both.mp3")->body, "from the download root");
    // A file missing from the chosen root is still found in the default downloaded-files folder.
    EXPECT_EQ(get("/downloaded-files/p1/old.mp3")->body, "only in the default folder");
    EXPECT_EQ(get("/downloaded-files/p1/none.mp3")->status, 404);
}

TEST_F(FileServerTest, ServerErrorsAreLogged)
{
    LogCapture log;
    const std::optional<RawResponse> response = get("/projects/%zz?q=1");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 500);
    // Exactly one line is logged. It names the path without its ?q=1 query, the elapsed
    // milliseconds and the error message.
    ASSERT_EQ(log.bodies().size(), 1);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^FileServer \\[ERR\\] Error handling /projects/%zz \\(\\d+ms\\): "
                                                  "Invalid percent-encoding in request path$"))
                    .match(log.bodies().first())
                    .hasMatch())
        << log.bodies().first().toStdString();
}

TEST_F(FileServerTest, HeadersContentTypesAndCaching)
{
    writeFile(QStringLiteral("static-sdk-assets/b1/index.html"), "<html>sdk</html>");
    writeFile(QStringLiteral("downloaded-files/p1/v.MP4"), QByteArray(3000, 'v'));
    writeFile(QStringLiteral("projects/p1/blob"), "x");
    writeFile(QStringLiteral("projects/p1/empty.txt"), "");

    auto client = connect();
    const std::optional<RawResponse> sdk = client->request("GET", "/sdk/b1/index.html");
    ASSERT_TRUE(sdk);
    const std::vector<std::pair<QByteArray, QByteArray>> expected = {
        {"content-type", "text/html; charset=utf-8"},
        {"vary", "Origin"},
        {"access-control-allow-headers", "Range"},
        {"access-control-allow-methods", "GET, HEAD, OPTIONS"},
        {"access-control-expose-headers", "Accept-Ranges, Content-Length, Content-Range"},
        {"cross-origin-resource-policy", "same-origin"},
        {"cache-control", "public, max-age=86400"},
        {"accept-ranges", "bytes"},
        {"content-length", "16"},
    };
    // The whole header list is compared as a vector, so names, values and order must all match.
    // The content-length of 16 is the length of "<html>sdk</html>".
    EXPECT_EQ(sdk->headers, expected);

    const std::optional<RawResponse> plain = client->request("GET", "/static-sdk-assets/b1/index.html");
    ASSERT_TRUE(plain);
    // The same file reached through /static-sdk-assets gets no cache-control header.
    EXPECT_FALSE(plain->hasHeader("cache-control"));
    EXPECT_EQ(plain->body, sdk->body);

    const std::optional<RawResponse> video = client->request("GET", "/downloaded-files/p1/v.MP4");
    ASSERT_TRUE(video);
    // The extension is matched regardless of case: .MP4 still gives video/mp4.
    EXPECT_EQ(video->header("content-type").value_or("?"), "video/mp4");
    EXPECT_EQ(video->body.size(), 3000);
    const std::optional<RawResponse> blob = client->request("GET", "/projects/p1/blob");
    ASSERT_TRUE(blob);
    // A file without an extension is served as application/octet-stream.
    EXPECT_EQ(blob->header("content-type").value_or("?"), "application/octet-stream");
    const std::optional<RawResponse> empty = client->request("GET", "/projects/p1/empty.txt");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 200);
    // An empty file is a 200 with content-length 0, not an error.
    EXPECT_EQ(empty->header("content-length").value_or("?"), "0");

    // HEAD: the same headers, no body, and the connection carries on.
    for (const QByteArray& target : {QByteArray("/sdk/b1/index.html"), QByteArray("/downloaded-files/p1/v.MP4"),
                                     QByteArray("/sdk/missing"), QByteArray("/health")}) {
        // GET and then HEAD on the same connection must give equal status and identical header
        // lists, for missing files and /health too.
        const std::optional<RawResponse> get = client->request("GET", target);
        const std::optional<RawResponse> head = client->request("HEAD", target);
        ASSERT_TRUE(get && head) << target.constData();
        EXPECT_EQ(head->status, get->status) << target.constData();
        EXPECT_EQ(head->headers, get->headers) << target.constData();
    }
    // Both requests are written before either answer is read.
    client->sendRequest("HEAD", "/downloaded-files/p1/v.MP4");
    client->sendRequest("GET", "/health");
    ASSERT_TRUE(client->readResponse(true));
    const std::optional<RawResponse> after = client->readResponse();
    ASSERT_TRUE(after);
    // Had HEAD sent a body, its bytes would stand here instead of the next response.
    EXPECT_EQ(after->body, "OK");
}

TEST_F(FileServerTest, OptionsAndOtherMethods)
{
    auto client = connect();
    for (const QByteArray& target : {QByteArray("/anything"), QByteArray("/sdk/b1/index.html")}) {
        // OPTIONS is answered 204, with no body and no content type, whatever the target; a
        // non-existent path gets the same answer as a real file.
        const std::optional<RawResponse> options = client->request("OPTIONS", target);
        ASSERT_TRUE(options) << target.constData();
        EXPECT_EQ(options->status, 204);
        EXPECT_TRUE(options->body.isEmpty());
        EXPECT_FALSE(options->hasHeader("content-type"));
        expectCors(*options, "OPTIONS");
    }
    for (const QByteArray& method :
         {QByteArray("POST"), QByteArray("DELETE"), QByteArray("PUT"), QByteArray("PATCH")}) {
        // Each refused method gets its own connection, because a 405 answer closes it.
        auto other = connect();
        const std::optional<RawResponse> response = other->request(method, "/health");
        ASSERT_TRUE(response) << method.constData();
        EXPECT_EQ(response->status, 405);
        EXPECT_TRUE(response->body.isEmpty());
        expectCors(*response, method.constData());
        EXPECT_TRUE(other->waitForClose()) << method.constData();
    }
    // The OPTIONS requests left the first connection open.
    EXPECT_TRUE(client->isConnected());
}

TEST_F(FileServerTest, Ranges)
{
    const QByteArray data = pattern(1000);
    writeFile(QStringLiteral("projects/p1/f.bin"), data);
    struct Row {
        QByteArray range;
        int status;
        QByteArray contentRange;  // empty: no header
        qint64 first;
        qint64 length;
    };
    // On this route a multi-range header is a 416, while on /decrypt-audio it is a 200 with the
    // whole stream. An end past the file is clamped: 0-1023 gives 0-999. An inverted range is a
    // 416, and a non-numeric start is a 500.
    const Row rows[] = {
        {"", 200, "", 0, 1000},
        {"items=0-10", 200, "", 0, 1000},
        {"bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=0-1023", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=100-199", 206, "bytes 100-199/1000", 100, 100},
        {"bytes=999-999", 206, "bytes 999-999/1000", 999, 1},
        {"bytes=-10", 206, "bytes 990-999/1000", 990, 10},
        {"bytes=500-2000", 206, "bytes 500-999/1000", 500, 500},
        {"bytes=1000-", 416, "bytes */1000", 0, 0},
        {"bytes=200-100", 416, "bytes */1000", 0, 0},
        {"bytes=0-1,5-9", 416, "bytes */1000", 0, 0},
        {"bytes=x-9", 500, "", 0, 0},
    };
    auto client = connect();
    for (const Row& row : rows) {
        const QByteArray header = row.range.isEmpty() ? QByteArray() : "range: " + row.range + "\r\n";
        const std::optional<RawResponse> response = client->request("GET", "/projects/p1/f.bin", header);
        ASSERT_TRUE(response) << row.range.constData();
        EXPECT_EQ(response->status, row.status) << row.range.constData();
        EXPECT_EQ(response->header("content-range").value_or(""), row.contentRange) << row.range.constData();
        if (row.status == 200 || row.status == 206) {
            EXPECT_EQ(response->header("content-length").value_or("?"), QByteArray::number(row.length))
                << row.range.constData();
            EXPECT_EQ(response->body, data.mid(row.first, row.length)) << row.range.constData();
        } else {
            // A 416 has an empty body; a 500 may carry its error text.
            EXPECT_TRUE(response->body.isEmpty() || row.status == 500) << row.range.constData();
        }
    }
}

TEST_F(FileServerTest, PipelinedRequestsAreAnsweredInOrder)
{
    writeFile(QStringLiteral("projects/p1/a.txt"), "first");
    writeFile(QStringLiteral("projects/p1/b.txt"), pattern(200000));
    auto client = connect();
    const QByteArray p = prefix();
    // Four requests go out in one write. The last one has no prefix, because /health also answers
    // without the secret. It also carries connection: close, so the server should close after
    // answering it. None of the four sends a host header.
    client->send("GET " + p + "/projects/p1/b.txt HTTP/1.1\r\n\r\nHEAD " + p
                 + "/projects/p1/a.txt HTTP/1.1\r\n\r\n"
                   "GET "
                 + p + "/projects/p1/a.txt HTTP/1.1\r\n\r\nGET /health HTTP/1.1\r\nconnection: close\r\n\r\n");
    const std::optional<RawResponse> b = client->readResponse();
    // The second answer belongs to the HEAD request, so it is read as bodyless; otherwise its
    // content-length of 5 would swallow the start of the next response.
    const std::optional<RawResponse> headA = client->readResponse(true);
    const std::optional<RawResponse> a = client->readResponse();
    const std::optional<RawResponse> health = client->readResponse();
    ASSERT_TRUE(b && headA && a && health);
    EXPECT_EQ(b->body, pattern(200000));
    EXPECT_EQ(headA->header("content-length").value_or("?"), "5");
    EXPECT_EQ(a->body, "first");
    EXPECT_EQ(health->body, "OK");
    EXPECT_EQ(health->header("connection").value_or("?"), "close");
    EXPECT_TRUE(client->waitForClose());
}

TEST_F(FileServerTest, ManyConnectionsAtOnce)
{
    const QByteArray data = pattern(300000);
    writeFile(QStringLiteral("projects/p1/big.bin"), data);
    std::vector<std::unique_ptr<HttpsClient>> clients;
    // All 40 requests are sent before any response is read, so all 40 responses are in progress at
    // once.
    for (int i = 0; i < 40; ++i) {
        clients.push_back(connect());
        clients.back()->sendRequest("GET", "/projects/p1/big.bin");
    }
    for (auto& client : clients) {
        const std::optional<RawResponse> response = client->readResponse(false, 10000);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, data);
    }
}

// A body larger than the kernel takes at once, read by a client of another implementation as
// fast as it can: the part of an answer still queued when the request's own turn ends must
// reach the client too. It once went out there without waking the body's writer, which then
// waited for ever (about one download in five stalled).
TEST_F(FileServerTest, LargeBodiesArriveWholeOverFreshConnections)
{
    // The test is skipped when curl is not on the PATH.
    if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty())
        GTEST_SKIP() << "needs curl";
    const qint64 size = 32ll * 1024 * 1024;
    writeFile(QStringLiteral("downloaded-files/p1/big.bin"), QByteArray(size, 'x'));
    // Built by hand with the secret as the first segment, because curl does not go through
    // HttpsClient's prefix.
    const QString url =
        QStringLiteral("https://127.0.0.1:%1/%2/downloaded-files/p1/big.bin").arg(m_port).arg(m_server->pathSecret());
    for (int i = 0; i < 20; ++i) {
        QProcess curl;
        curl.start(QStringLiteral("curl"),
                   {QStringLiteral("-sk"), QStringLiteral("--max-time"), QStringLiteral("5"), QStringLiteral("-o"),
                    QStringLiteral("/dev/null"), QStringLiteral("-w"), QStringLiteral("%{size_download}"), url});
        spinUntil([&curl] { return curl.state() == QProcess::NotRunning; }, 10000);
        ASSERT_EQ(curl.state(), QProcess::NotRunning) << "download " << i;
        // A stalled download shows up here as fewer bytes than size.
        ASSERT_EQ(curl.readAllStandardOutput().toLongLong(), size) << "download " << i;
    }
}

TEST_F(FileServerTest, SlowReaderDoesNotMakeTheServerBufferTheFile)
{
    const qint64 size = 48ll * 1024 * 1024;
    QByteArray data(size, '\0');
    // 48 MiB of seeded random data, filled as size / 4 words.
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(data.data()), size / 4);
    writeFile(QStringLiteral("downloaded-files/p1/movie.mp4"), data);

    auto client = connect();
    client->pauseReading(true);
    client->sendRequest("GET", "/downloaded-files/p1/movie.mp4");
    // Waits 1.5 s with the client paused, so the server's writes have time to pile up.
    spinUntil([] { return false; }, 1500);

    qint64 buffered = 0;
    // The single TlsSocket child is the paused client's connection; its bytesToWrite is what the
    // server holds in its own buffer.
    const QList<TlsSocket*> sockets = m_server->findChildren<TlsSocket*>();
    ASSERT_EQ(sockets.size(), 1);
    for (TlsSocket* socket : sockets)
        buffered += socket->bytesToWrite();
    // These are the default limits, which the fixture's empty options leave unchanged.
    const HttpConnection::Limits limits;
    EXPECT_GT(buffered, 0);  // the reader really is behind
    // The server must stop filling its buffer near the high-water mark instead of reading the
    // whole file into it; two chunks above the mark is the allowed overshoot.
    EXPECT_LE(buffered, limits.writeHighWater + 2 * limits.chunkSize);

    client->pauseReading(false);
    const std::optional<RawResponse> response = client->readResponse(false, 15000);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body.size(), size);
    // The whole body must still arrive intact once reading resumes.
    EXPECT_TRUE(response->body == data);
}

// A browser that reconnects resumes its session (no new key exchange and signature), with TLS
// 1.3 tickets and with TLS 1.2; a session of another server is not taken. The openssl command
// line is the client: it says whether the session was reused.
TEST_F(FileServerTest, ReconnectsResumeTheirSession)
{
    // One handshake of `openssl s_client` on the server's port; gives its report.
    auto handshake = [](int port, const QStringList& extra) {
        // Each handshake runs its own s_client process; its stdout holds both the session report
        // and the HTTP answer.
        QProcess client;
        client.start(QStringLiteral("openssl"),
                     QStringList {QStringLiteral("s_client"), QStringLiteral("-connect"),
                                  QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("-ign_eof")}
                         + extra);
        // The request asks the server to close the connection, and -ign_eof keeps s_client from
        // quitting when its stdin closes, so the answer is received before the process ends.
        client.write(prefixlessHealth);
        client.closeWriteChannel();
        // The server runs on this thread: the loop must turn while the client talks to it.
        EXPECT_TRUE(spinUntil([&] { return client.state() == QProcess::NotRunning; }, 15000));
        return QString::fromLatin1(client.readAllStandardOutput());
    };
    // A second server with the same identity and the same stores, but with session state of its
    // own.
    FileServer other(*m_storage, m_sessions, [] { return testIdentity(); }, {});
    const int otherPort = run(other.start());
    for (const QString& version : {QStringLiteral("-tls1_3"), QStringLiteral("-tls1_2")}) {
        SCOPED_TRACE(version.toStdString());
        // Each protocol version saves its session to its own file.
        const QString session = m_root.filePath(QStringLiteral("session") + version + QStringLiteral(".pem"));
        const QString first = handshake(m_port, {version, QStringLiteral("-sess_out"), session});
        // s_client reports "New," for a full handshake and "Reused," for a resumed one.
        EXPECT_TRUE(first.contains(QStringLiteral("\nNew, "))) << first.toStdString();
        EXPECT_TRUE(first.contains(QStringLiteral("HTTP/1.1 200"))) << first.toStdString();
        const QString again = handshake(m_port, {version, QStringLiteral("-sess_in"), session});
        EXPECT_TRUE(again.contains(QStringLiteral("\nReused, "))) << again.toStdString();
        EXPECT_TRUE(again.contains(QStringLiteral("HTTP/1.1 200"))) << again.toStdString();
        // The session saved from m_port is offered to the other server, which must run a full
        // handshake.
        const QString elsewhere = handshake(otherPort, {version, QStringLiteral("-sess_in"), session});
        EXPECT_TRUE(elsewhere.contains(QStringLiteral("\nNew, "))) << elsewhere.toStdString();
    }
}

TEST_F(FileServerTest, StartTwiceAndUrlBuilders)
{
    LogCapture log;
    // A second start gives the same port and only logs that the server is already running.
    EXPECT_EQ(run(m_server->start()), m_port);
    EXPECT_EQ(log.bodies(), QStringList {QStringLiteral("FileServer [INF] Already running on port %1").arg(m_port)});
    const QString secret = m_server->pathSecret();
    // The secret is 32 lowercase hex characters.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(secret).hasMatch()) << secret.toStdString();
    const QString base = QStringLiteral("https://localhost:%1/").arg(m_port) + secret;
    EXPECT_EQ(m_server->baseUrl(), base);
    // Spaces in the bundle id and in file names are percent-encoded in the URLs built.
    EXPECT_EQ(m_server->sdkUrl(QStringLiteral("b 1"), QStringLiteral("index.html")),
              base + QStringLiteral("/sdk/b%201/index.html"));
    EXPECT_EQ(m_server->downloadedFileUrl(QStringLiteral("p1"), QStringLiteral("a b.mp3")),
              base + QStringLiteral("/downloaded-files/p1/a%20b.mp3"));
    // Each server has a secret of its own.
    FileServer other(*m_storage, m_sessions, [] { return testIdentity(); }, {});
    EXPECT_NE(other.pathSecret(), secret);
}

TEST(FileServerStart, LogsStartAndFailure)
{
    StreamSessions sessions;
    CryptoService crypto(QStringLiteral("start-tests"));
    // The storage service points at /nonexistent and init is never called on it.
    LocalStorageService files(QStringLiteral("/nonexistent"), crypto);
    {
        LogCapture log;
        FileServer server(files, sessions, [] { return testIdentity(); }, {});
        // Before start, none of the URL builders gives a value.
        EXPECT_FALSE(server.baseUrl());
        EXPECT_FALSE(server.sdkUrl(QStringLiteral("b"), QStringLiteral("i.html")));
        EXPECT_FALSE(server.downloadedFileUrl(QStringLiteral("p"), QStringLiteral("f")));
        const int port = run(server.start());
        EXPECT_EQ(log.bodies(),
                  QStringList {QStringLiteral("FileServer [OK ] Started on https://localhost:%1").arg(port)});

        // The store was never initialised: its routes fail, the others answer.
        log.clear();
        HttpsClient client(port, testIdentity().certificate());
        client.setPathPrefix('/' + server.pathSecret().toLatin1());
        EXPECT_EQ(client.request("GET", "/sdk/b/i.html")->status, 500);
        EXPECT_EQ(client.request("GET", "/downloaded-files/p/f.mp3")->status, 500);
        EXPECT_EQ(client.request("GET", "/health")->body, "OK");
        // One error line is logged for each failed route, and none for /health.
        ASSERT_EQ(log.bodies().size(), 2);
        EXPECT_TRUE(
            QRegularExpression(QStringLiteral("^FileServer \\[ERR\\] Error handling /sdk/b/i.html \\(\\d+ms\\): "
                                              "LocalStorageService not initialized\\. Call "
                                              "LocalStorageService\\.instance\\.init\\(\\) first\\.$"))
                .match(log.bodies()[0])
                .hasMatch())
            << log.bodies()[0].toStdString();
    }
    {
        LogCapture log;
        // The identity factory throws, so start fails with that IoError, logs the message, and
        // leaves the server without a base URL.
        FileServer server(files, sessions, []() -> TlsIdentity { throw IoError("disk gone"); }, {});
        EXPECT_THROW(run(server.start()), IoError);
        EXPECT_EQ(log.bodies(), QStringList {QStringLiteral("FileServer [ERR] Failed to start: disk gone")});
        EXPECT_FALSE(server.baseUrl());
    }
}
