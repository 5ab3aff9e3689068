#include "common/url_text.h"
#include "fixtures/http_fixture_server.h"
#include "services/app_dio.h"
#include "support/test_support.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

using namespace appshell;

namespace {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define APPSHELL_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(APPSHELL_TEST_ASAN)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
}  // namespace
using namespace appshell::test;
using namespace std::chrono_literals;

namespace {

HttpError expectHttpError(QCoro::Task<HttpResponse> task)
{
    try {
        const HttpResponse response = run(std::move(task));
        ADD_FAILURE() << "a response with status " << response.status << " instead of an error";
    } catch (const HttpError& error) {
        return error;
    }
    return HttpError(HttpErrorKind::cancelled, std::nullopt, {}, {});
}

}  // namespace

TEST(AppDio, ReturnsStatusLowerCaseHeadersWithRepeatsJoinedAndBody)
{
    HttpFixtureServer server;
    server.on("/r", FixtureResponse::text("héllo")
                        .header("X-Multi", "a")
                        .header("X-Multi", "b")
                        .header("Set-Cookie", "a=1")
                        .header("Set-Cookie", "b=2"));
    AppDio dio;
    const HttpResponse response = run(dio.get(server.url("/r")));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, QByteArray("héllo"));
    EXPECT_EQ(response.header(u"x-multi"), QStringLiteral("a, b"));
    EXPECT_EQ(response.header(u"Set-Cookie"), QStringLiteral("a=1, b=2"));
    EXPECT_EQ(response.header(u"content-type"), QStringLiteral("text/plain; charset=utf-8"));
    for (const auto& [name, value] : response.headers)
        EXPECT_EQ(name, name.toLower());
}

TEST(AppDio, StatusAcceptanceDecidesBetweenResponseAndBadStatus)
{
    HttpFixtureServer server;
    server.on("/404", FixtureResponse::text("nope", "text/plain", 404));
    server.on("/500", FixtureResponse::text("boom", "text/plain", 500));
    server.on("/304", FixtureResponse::text("", "text/plain", 304));
    AppDio dio;
    for (const QByteArray path : {"/404", "/500"}) {
        const HttpResponse any =
            run(dio.request({.url = server.url(QString::fromLatin1(path)), .acceptStatus = HttpRequest::anyStatus}));
        EXPECT_EQ(any.status, path.mid(1).toInt());
        EXPECT_FALSE(any.body.isEmpty());

        const HttpError error = expectHttpError(dio.get(server.url(QString::fromLatin1(path))));
        EXPECT_EQ(error.kind(), HttpErrorKind::badStatus);
        EXPECT_EQ(error.status(), path.mid(1).toInt());
        EXPECT_TRUE(error.message().contains(QString::fromLatin1(path.mid(1)))) << error.message().toStdString();
    }
    EXPECT_EQ(run(dio.get(server.url(QStringLiteral("/304")))).status, 304);
}

TEST(AppDio, BodiesArriveWholeWhateverTheFraming)
{
    HttpFixtureServer server;
    const QByteArray body = patternBytes(0, 300'000);
    struct Case {
        const char* path;
        FixtureResponse::Framing framing;
        bool gzip;
        qint64 announced;
    };
    const Case cases[] = {
        {"/length", FixtureResponse::Framing::contentLength, false, body.size()},
        {"/chunked", FixtureResponse::Framing::chunked, false, -1},
        {"/close", FixtureResponse::Framing::untilClose, false, -1},
        {"/gzip", FixtureResponse::Framing::contentLength, true, -1},
        {"/gzip-chunked", FixtureResponse::Framing::chunked, true, -1},
    };
    for (const Case& c : cases) {
        FixtureResponse response = FixtureResponse::text(body, "application/octet-stream");
        response.framing = c.framing;
        response.gzip = c.gzip;
        server.on(c.path, response);
    }
    AppDio dio;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const HttpResponse response = run(dio.get(server.url(QString::fromLatin1(c.path))));
        EXPECT_EQ(response.body, body);
        EXPECT_EQ(AppDio::announcedLength(response), c.announced);
    }
}

TEST(AppDio, FollowsRedirectsUnlessAskedNotTo)
{
    HttpFixtureServer server;
    server.on("/final", FixtureResponse::text("done"));
    server.on("/hop2", FixtureResponse::redirect("/final", 307));
    server.on("/hop1", FixtureResponse::redirect(server.url(QStringLiteral("/hop2")).toString().toLatin1(), 301));
    AppDio dio;
    const HttpResponse followed = run(dio.get(server.url(QStringLiteral("/hop1"))));
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, QByteArray("done"));
    EXPECT_EQ(followed.url, server.url(QStringLiteral("/final")));

    const HttpResponse kept =
        run(dio.request({.url = server.url(QStringLiteral("/hop1")), .redirects = Redirects::dontFollow}));
    EXPECT_EQ(kept.status, 301);
    EXPECT_EQ(server.hits("/final"), 1);
}

TEST(AppDio, SendsMethodHeadersAndBodyAsGiven)
{
    HttpFixtureServer server;
    server.onWithEtag("/doc", "{\"v\":1}", "\"e1\"");
    server.on("/echo", FixtureResponse::text("ok"));
    AppDio dio;
    run(dio.request({.url = server.url(QStringLiteral("/echo?q=1")),
                     .method = "post",
                     .headers = {{"X-Token", "t"}},
                     .body = "raw"}));
    const FixtureRequest& posted = server.requests().back();
    EXPECT_EQ(posted.method, QByteArray("POST"));
    EXPECT_EQ(posted.target, QByteArray("/echo?q=1"));
    EXPECT_EQ(posted.header("x-token"), QByteArray("t"));
    EXPECT_EQ(posted.body, QByteArray("raw"));
    EXPECT_TRUE(posted.header("content-type").isEmpty()) << "no Content-Type made up";

    const HttpResponse head = run(dio.head(server.url(QStringLiteral("/doc"))));
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.isEmpty());
    EXPECT_EQ(head.header(u"etag"), QStringLiteral("\"e1\""));

    EXPECT_EQ(run(dio.get(server.url(QStringLiteral("/doc")), {{"If-None-Match", "\"e1\""}})).status, 304);
    EXPECT_EQ(run(dio.get(server.url(QStringLiteral("/doc")), {{"If-None-Match", "\"old\""}})).status, 200);
}

TEST(AppDio, RefusesASelfSignedCertificateWithoutSendingTheRequest)
{
    HttpFixtureServer server(HttpFixtureServer::Scheme::https);
    server.on("/x", FixtureResponse::text("secret"));
    AppDio dio;
    const HttpError error = expectHttpError(dio.get(server.url(QStringLiteral("/x"))));
    EXPECT_EQ(error.kind(), HttpErrorKind::certificate);
    EXPECT_FALSE(error.status().has_value());
    EXPECT_TRUE(error.message().contains(QStringLiteral("self signed"), Qt::CaseInsensitive)
                || error.message().contains(QStringLiteral("self-signed"), Qt::CaseInsensitive))
        << error.message().toStdString();
    EXPECT_EQ(server.hits("/x"), 0);
}

TEST(AppDio, TransportFailuresCarryTheirKind)
{
    HttpFixtureServer server;
    FixtureResponse stall = FixtureResponse::generated(100'000);
    stall.fault = FixtureResponse::Fault::stallMidBody;
    stall.faultAfterBytes = 1000;
    FixtureResponse silent;
    silent.fault = FixtureResponse::Fault::noResponse;
    FixtureResponse cut = FixtureResponse::generated(100'000);
    cut.fault = FixtureResponse::Fault::closeMidBody;
    cut.faultAfterBytes = 1000;
    server.on("/stall", stall);
    server.on("/silent", silent);
    server.on("/cut", cut);

    AppDio dio(2000ms, 300ms);
    for (const char* path : {"/stall", "/silent"}) {
        const HttpError error = expectHttpError(dio.get(server.url(QString::fromLatin1(path))));
        EXPECT_EQ(error.kind(), HttpErrorKind::timeout) << path;
        EXPECT_TRUE(error.message().startsWith(QStringLiteral("Receive timed out"))) << error.message().toStdString();
    }
    for (int i = 0; i < 5; ++i) {  // the close races with the data: try it a few times
        const HttpError cutError = expectHttpError(dio.get(server.url(QStringLiteral("/cut"))));
        EXPECT_EQ(cutError.kind(), HttpErrorKind::connection);
        EXPECT_FALSE(cutError.underlying().isEmpty());
    }

    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 closedPort = closed.serverPort();
    closed.close();
    const HttpError refused = expectHttpError(dio.get(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(closedPort))));
    EXPECT_EQ(refused.kind(), HttpErrorKind::connection);
    EXPECT_TRUE(refused.details().startsWith(QStringLiteral("[connection] status=null error=")))
        << refused.details().toStdString();
}

TEST(AppDio, ConnectTimeoutIsSeparateFromReceiveTimeout)
{
    // Accepts TCP but never answers the TLS handshake: the request never gets on the wire.
    QTcpServer mute;
    ASSERT_TRUE(mute.listen(QHostAddress::LocalHost));
    std::vector<QTcpSocket*> held;
    QObject::connect(&mute, &QTcpServer::newConnection, [&] { held.push_back(mute.nextPendingConnection()); });

    AppDio dio(250ms, 10'000ms);
    QElapsedTimer timer;
    timer.start();
    const HttpError error =
        expectHttpError(dio.get(QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(mute.serverPort()))));
    EXPECT_EQ(error.kind(), HttpErrorKind::timeout);
    EXPECT_TRUE(error.message().startsWith(QStringLiteral("Connection timed out after 0.25 s")))
        << error.message().toStdString();
    EXPECT_LT(timer.elapsed(), 5000);
}

TEST(AppDio, ReceiveTimeoutIsTheLongestGapNotTheWholeTransfer)
{
    HttpFixtureServer server;
    FixtureResponse slow = FixtureResponse::generated(20'000);
    slow.trickleBytes = 2'000;
    slow.trickleEveryMs = 100;  // about a second in all
    server.on("/slow", slow);
    AppDio dio(1000ms, 400ms);
    EXPECT_EQ(run(dio.get(server.url(QStringLiteral("/slow")))).body, patternBytes(0, 20'000));
}

TEST(AppDio, RejectsRelativeAndNonHttpUrlsBeforeSending)
{
    AppDio dio;
    for (const char* url : {"/relative/path", "file:///etc/passwd", "ftp://example.com/x", "not a url", "http://"}) {
        EXPECT_THROW(run(dio.get(QUrl(QString::fromLatin1(url)))), FormatError) << url;
    }
}

TEST(AppDio, DroppingTheClientCancelsItsRequests)
{
    HttpFixtureServer server;
    FixtureResponse silent;
    silent.fault = FixtureResponse::Fault::noResponse;
    server.on("/silent", silent);
    auto* dio = new AppDio;
    QTimer::singleShot(100, [dio] { delete dio; });
    const HttpError error = expectHttpError(dio->get(server.url(QStringLiteral("/silent"))));
    EXPECT_EQ(error.kind(), HttpErrorKind::cancelled);
}

TEST(AppDio, DownloadStreamsToTheFileAndReportsProgress)
{
    HttpFixtureServer server;
    const qint64 size = 5 * 1024 * 1024 + 123;
    server.on("/big", FixtureResponse::generated(size));
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("big.bin"));
    AppDio dio;
    std::vector<std::pair<qint64, qint64>> calls;
    const HttpResponse response =
        run(dio.download({.url = server.url(QStringLiteral("/big"))}, target,
                         [&](qint64 received, qint64 total) { calls.emplace_back(received, total); }));
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.body.isEmpty());
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.size(), size);
    EXPECT_TRUE(file.readAll() == patternBytes(0, size));
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), std::make_pair(size, size));
    for (size_t i = 1; i < calls.size(); ++i)
        EXPECT_GT(calls[i].first, calls[i - 1].first);
}

TEST(AppDio, FailedDownloadsLeaveNoFile)
{
    HttpFixtureServer server;
    FixtureResponse cut = FixtureResponse::generated(2'000'000);
    cut.fault = FixtureResponse::Fault::closeMidBody;
    cut.faultAfterBytes = 500'000;
    server.on("/cut", cut);
    cut.framing = FixtureResponse::Framing::chunked;
    server.on("/cut-chunked", cut);
    server.on("/500", FixtureResponse::text("error page", "text/plain", 500));
    QTemporaryDir dir;
    AppDio dio;
    for (const char* path : {"/cut", "/cut-chunked", "/500"}) {
        const QString target = dir.filePath(QStringLiteral("out.bin"));
        const HttpError error = expectHttpError(dio.download({.url = server.url(QString::fromLatin1(path))}, target));
        EXPECT_EQ(error.kind(), QByteArray(path) == "/500" ? HttpErrorKind::badStatus : HttpErrorKind::connection)
            << path;
        EXPECT_FALSE(QFile::exists(target)) << path;
    }
    EXPECT_THROW(
        run(dio.download({.url = server.url(QStringLiteral("/cut"))}, dir.filePath(QStringLiteral("no/such/dir/x")))),
        IoError);
}

namespace {
// The process's peak resident memory so far, in bytes (VmHWM).
qint64 peakResidentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    return -1;
}
}  // namespace

// A mirror that sends far more than asked for: refused at the announced length when there is
// one, cut off at the cap while streaming when there is none; memory stays flat and nothing is
// left on disk.
TEST(AppDio, BodiesOverTheCapAreRefusedWhileTheyStream)
{
    constexpr qint64 huge = 300'000'000;
    constexpr qint64 cap = 1 << 20;
    HttpFixtureServer server;
    FixtureResponse body = FixtureResponse::generated(huge);
    server.on("/length", body);
    body.framing = FixtureResponse::Framing::chunked;
    server.on("/chunked", body);
    body.framing = FixtureResponse::Framing::untilClose;
    server.on("/until-close", body);
    server.on("/small", FixtureResponse::generated(cap));

    QTemporaryDir dir;
    AppDio dio(2000ms, 2000ms);
    const qint64 peakBefore = peakResidentBytes();
    QElapsedTimer timer;
    timer.start();
    for (const char* path : {"/length", "/chunked", "/until-close"}) {
        SCOPED_TRACE(path);
        const HttpRequest request {.url = server.url(QString::fromLatin1(path)), .maxBodyBytes = cap, .deadline = 20s};
        const HttpError inMemory = expectHttpError(dio.request(request));
        EXPECT_EQ(inMemory.kind(), HttpErrorKind::tooLarge);
        EXPECT_TRUE(inMemory.message().startsWith(
            QStringLiteral("Response body larger than 1048576 bytes [GET http://127.0.0.1:")))
            << inMemory.message().toStdString();
        const QString target = dir.filePath(QStringLiteral("out.bin"));
        EXPECT_EQ(expectHttpError(dio.download(request, target)).kind(), HttpErrorKind::tooLarge);
        EXPECT_FALSE(QFile::exists(target));
    }
    EXPECT_LT(timer.elapsed(), 10'000);
    // AddressSanitizer holds freed memory back in its quarantine: the peak says nothing there.
    if (!kAddressSanitizer) {
        EXPECT_LT(peakResidentBytes() - peakBefore, 64 << 20);
    }
    // A HEAD's Content-Length is the length of a body it does not carry.
    const HttpRequest headOnly {.url = server.url(QStringLiteral("/length")), .method = "HEAD", .maxBodyBytes = cap};
    EXPECT_EQ(run(dio.request(headOnly)).status, 200);
    // Exactly the cap is fine.
    const HttpRequest atCap {.url = server.url(QStringLiteral("/small")), .maxBodyBytes = cap};
    EXPECT_EQ(run(dio.request(atCap)).body.size(), cap);
}

// The receive time-out re-arms on every byte; the deadline does not.
TEST(AppDio, TheDeadlineEndsADripFedResponse)
{
    HttpFixtureServer server;
    FixtureResponse drip = FixtureResponse::generated(1000);
    drip.trickleBytes = 1;
    drip.trickleEveryMs = 100;  // 100 s for the whole body
    server.on("/drip", drip);
    QTemporaryDir dir;
    AppDio dio(1000ms, 1000ms);
    const HttpRequest request {.url = server.url(QStringLiteral("/drip")), .deadline = 700ms};
    for (const bool toFile : {false, true}) {
        SCOPED_TRACE(toFile ? "download" : "request");
        QElapsedTimer timer;
        timer.start();
        const HttpError error =
            expectHttpError(toFile ? dio.download(request, dir.filePath(QStringLiteral("x"))) : dio.request(request));
        EXPECT_EQ(error.kind(), HttpErrorKind::timeout);
        EXPECT_TRUE(error.message().startsWith(QStringLiteral("Request timed out: no complete response within 0.7 s")))
            << error.message().toStdString();
        EXPECT_GE(timer.elapsed(), 650);
        EXPECT_LT(timer.elapsed(), 3000);
    }
}

TEST(AppDio, FailureTextsCarryNoQueryFragmentOrUserInfo)
{
    HttpFixtureServer server;
    server.on("/404", FixtureResponse::text("nope", "text/plain", 404));
    AppDio dio;
    QUrl url = server.url(QStringLiteral("/404?token=s3cret&session=abc#frag"));
    url.setUserInfo(QStringLiteral("user:pw"));
    const HttpError error = expectHttpError(dio.get(url));
    EXPECT_EQ(error.message(),
              QStringLiteral("Bad response status 404 Not Found [GET http://127.0.0.1:%1/404]").arg(server.port()));

    struct Row {
        const char* in;
        const char* out;
    };
    const Row rows[] = {
        {"https://u:p@cdn.example/a/b.zip?X-Amz-Signature=abc#x", "https://cdn.example/a/b.zip"},
        {"https://pay.example/order-confirmation?session_id=cs_1", "https://pay.example/order-confirmation"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
        {"not a url?token=1", "not a url"},
        {"/relative#frag?x", "/relative"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(urlForLog(QString::fromUtf8(row.in)), QString::fromUtf8(row.out)) << row.in;
}
