// The network actions through the dispatcher, against the loopback fixture server.
#include "bridge/network_actions.h"
#include "bridge_fixture.h"
#include "fixtures/http_fixture_server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

using namespace appshell;
using namespace appshell::test;
using namespace std::chrono_literals;

namespace {

// Dispatches through a real AppBridge against a loopback HttpFixtureServer. The bridge's push tap
// records each pushed message and its time in ms since construction.
class NetworkActions : public ::testing::Test {
protected:
    NetworkActions() : bridge(AppBridge::ScriptRunner {}, AppBridge::Callbacks {})
    {
        // Pushes are recorded as they happen, so progress events can be inspected once the call
        // returns.
        bridge.setPushTap([this](const Json& message) {
            pushed.push_back(message);
            pushTimes.push_back(clock.elapsed());
        });
        // pushTimes are measured from this start.
        clock.start();
    }

    Json call(Json message) { return run(dispatch(context(), Json::array({std::move(message)}))); }
    // One context for the test, made at its first call, so that a test may pick other time-outs
    // before it.
    HandlerContext& context()
    {
        // Built lazily, so a test that assigns timeouts before its first call gets a client with
        // them; changing timeouts after that has no effect.
        if (!m_context)
            m_context.emplace(bridge, doubles.services(), timeouts);
        return *m_context;
    }

    std::string url(const char* path) const { return server.url(QString::fromLatin1(path)).toString().toStdString(); }

    QByteArray readAll(const QString& path)
    {
        QFile file(path);
        // A missing or unreadable file reads as empty bytes.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    HttpFixtureServer server;
    AppBridge bridge;
    HandlerDoubles doubles;
    BridgeHttpTimeouts timeouts;
    // Declared after bridge and doubles, so it is destroyed before them; the context refers to the
    // bridge as its page.
    std::optional<HandlerContext> m_context;
    std::vector<Json> pushed;
    std::vector<qint64> pushTimes;
    QElapsedTimer clock;
    QTemporaryDir dir;
    LogCapture logs;
};

}  // namespace

TEST_F(NetworkActions, DartHttpRequestAnswersEveryStatusWithHeadersAndBody)
{
    // A 404 still answers normally with status, headers and payload; the repeated header is joined
    // as "a, b" under its lower-case name.
    server.on("/missing",
              FixtureResponse::text("no such thing", "text/plain", 404).header("X-Multi", "a").header("X-Multi", "b"));
    FixtureResponse gz = FixtureResponse::text("{\"zipped\":true}", "application/json");
    gz.gzip = true;
    server.on("/gz", gz);
    // The byte 0xff is not valid UTF-8, so the payload carries the replacement character U+FFFD,
    // bytes EF BF BD, in its place.
    FixtureResponse bad = FixtureResponse::text(QByteArray("ok \xff end"));
    server.on("/bad-utf8", bad);
    server.on("/binary", FixtureResponse::text(QByteArray("\x00\x01\xfe", 3), "application/octet-stream"));
    server.on("/empty", FixtureResponse::text(""));

    const Json missing = call({{"action", "DART_HTTP_REQUEST"}, {"url", url("/missing")}});
    EXPECT_EQ(missing["status"], 404);
    EXPECT_EQ(missing["headers"]["x-multi"], "a, b");
    EXPECT_EQ(missing["payload"], "no such thing");
    EXPECT_FALSE(missing.contains("success"));
    EXPECT_FALSE(missing.contains("error"));
    // The answer's keys come in the order status, headers, payload, with no success or error.
    EXPECT_EQ(std::vector<std::string>({"status", "headers", "payload"}), [&] {
        std::vector<std::string> keys;
        for (auto it = missing.begin(); it != missing.end(); ++it)
            keys.push_back(it.key());
        return keys;
    }());

    // The gzip body comes back decompressed.
    EXPECT_EQ(call({{"action", "DART_HTTP_REQUEST"}, {"url", url("/gz")}})["payload"], "{\"zipped\":true}");
    EXPECT_EQ(call({{"action", "DART_HTTP_REQUEST"}, {"url", url("/bad-utf8")}})["payload"], "ok \xEF\xBF\xBD end");

    struct BytesCase {
        const char* path;
        const char* expected;
    };
    // With responseType bytes the payload is the body in base64: the three bytes 00 01 FE become
    // "AAH+", and an empty body becomes "".
    for (const BytesCase c : {BytesCase {"/binary", "AAH+"}, BytesCase {"/empty", ""}}) {
        const Json bytes =
            call({{"action", "DART_HTTP_REQUEST"}, {"url", url(c.path)}, {"payload", {{"responseType", "bytes"}}}});
        EXPECT_EQ(bytes["status"], 200) << c.path;
        EXPECT_EQ(bytes["payload"], c.expected) << c.path;
    }
    // None of these is logged, not even the 404.
    EXPECT_TRUE(logs.lines().isEmpty());
}

TEST_F(NetworkActions, DartHttpRequestSendsTheBodyByItsRules)
{
    server.on("/echo", FixtureResponse::text("ok"));
    struct Case {
        const char* name;
        Json headers;  // null: none
        Json body;
        const char* sentType;  // "" when none
        const char* sentBody;
    };
    // Traced rules: a map or list with no type goes as JSON labelled application/json, and text
    // with no type goes as is under the same label. A form type encodes the map as fields, with
    // the space as + and & as %26. The header is matched in any case and sent verbatim. A number
    // with no type goes as "42" with no content type, and a list under text/plain is sent as "[1,
    // a]".
    const Case cases[] = {
        {"map, no type", nullptr, {{"a", 1}, {"b", "x y"}}, "application/json", R"({"a":1,"b":"x y"})"},
        {"list of maps", nullptr, Json::array({{{"a", 1}}}), "application/json", R"([{"a":1}])"},
        {"text, no type", nullptr, "raw text", "application/json", "raw text"},
        {"map, form type",
         {{"Content-Type", "application/x-www-form-urlencoded"}},
         {{"a", 1}, {"b", "x y&z"}},
         "application/x-www-form-urlencoded",
         "a=1&b=x+y%26z"},
        {"map, type in other case",
         {{"CONTENT-TYPE", "application/json; charset=utf-8"}},
         {{"k", true}},
         "application/json; charset=utf-8",
         R"({"k":true})"},
        {"number, no type", nullptr, 42, "", "42"},
        {"list, text type", {{"content-type", "text/plain"}}, Json::array({1, "a"}), "text/plain", "[1, a]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The method is given in lower case and must go out as POST.
        Json message {{"action", "DART_HTTP_REQUEST"}, {"url", url("/echo")}, {"method", "post"}, {"body", c.body}};
        if (!c.headers.is_null())
            message["headers"] = c.headers;
        EXPECT_EQ(call(message)["status"], 200);
        const FixtureRequest& sent = server.requests().back();
        EXPECT_EQ(sent.method, QByteArray("POST"));
        EXPECT_EQ(sent.header("content-type"), QByteArray(c.sentType));
        EXPECT_EQ(sent.body, QByteArray(c.sentBody));
        // Exactly one content-type header when one is expected, so a caller's header and a default
        // are never both sent.
        EXPECT_EQ(std::count_if(sent.headers.begin(), sent.headers.end(),
                                [](const auto& h) { return h.first == "content-type"; }),
                  *c.sentType ? 1 : 0);
    }
}

TEST_F(NetworkActions, DartHttpRequestFailuresAnswerStatusZero)
{
    // A missing url answers status 0 and an error, without a log line.
    EXPECT_EQ(call({{"action", "DART_HTTP_REQUEST"}, {"method", "GET"}}),
              (Json {{"status", 0}, {"error", "Missing url"}}));
    EXPECT_TRUE(logs.lines().isEmpty()) << "validation failures are not logged";

    // The request to this https server fails without reaching /x: hits stays 0, and the failure is
    // logged once with the same text as the answer.
    HttpFixtureServer tls(HttpFixtureServer::Scheme::https);
    tls.on("/x", FixtureResponse::text("x"));
    const Json refused =
        call({{"action", "DART_HTTP_REQUEST"}, {"url", tls.url(QStringLiteral("/x")).toString().toStdString()}});
    EXPECT_EQ(refused["status"], 0);
    ASSERT_TRUE(refused["error"].is_string());
    EXPECT_FALSE(refused.contains("success"));
    EXPECT_EQ(tls.hits("/x"), 0);
    ASSERT_EQ(logs.bodies().size(), 1);
    EXPECT_EQ(logs.bodies()[0],
              QStringLiteral("Bridge [ERR] DART_HTTP_REQUEST: ") + toQString(refused["error"].get<std::string>()));

    // A relative path and an ftp URL also answer status 0 with an error.
    for (const char* bad : {"relative/path", "ftp://127.0.0.1/x"}) {
        const Json answer = call({{"action", "DART_HTTP_REQUEST"}, {"url", bad}});
        EXPECT_EQ(answer["status"], 0) << bad;
        EXPECT_TRUE(answer.contains("error")) << bad;
    }
}

TEST_F(NetworkActions, DartHttpRequestGivesUpOnAStalledServer)
{
    // Set before the first call, so the lazily built context gets a 300 ms receive time-out. The
    // server then stops after 100 of 10000 bytes, and the error must start with "Receive timed
    // out".
    timeouts = {.connect = 2000ms, .receive = 300ms};
    FixtureResponse stall = FixtureResponse::generated(10'000);
    stall.fault = FixtureResponse::Fault::stallMidBody;
    stall.faultAfterBytes = 100;
    server.on("/stall", stall);
    const Json answer = call({{"action", "DART_HTTP_REQUEST"}, {"url", url("/stall")}});
    EXPECT_EQ(answer["status"], 0);
    EXPECT_TRUE(
        QString::fromStdString(answer["error"].get<std::string>()).startsWith(QStringLiteral("Receive timed out")));
}

TEST_F(NetworkActions, DownloadToPathStreamsIntoTheFileWithThrottledProgress)
{
    // About 600 ms of trickling: throttling has something to do.
    const qint64 size = 300'000;
    // 300000 bytes in 10000-byte steps every 20 ms: 30 steps, about 600 ms.
    FixtureResponse slow = FixtureResponse::generated(size);
    slow.trickleBytes = 10'000;
    slow.trickleEveryMs = 20;
    server.on("/big", slow);
    // None of the destination's folders exist yet; the download has to create them.
    const QString dest = dir.filePath(QStringLiteral("new/sub/dir/big.bin"));
    // Each event carries progressMeta's keys, and the meta's action overrides progressAction,
    // which is why every event says RENAMED.
    const Json answer = call({{"action", "DOWNLOAD_TO_PATH"},
                              {"payload",
                               {{"url", url("/big")},
                                {"destPath", toStd(dest)},
                                {"progressAction", "DL_PROGRESS"},
                                {"progressMeta", {{"id", 7}, {"action", "RENAMED"}}},
                                {"headers", {{"X-Auth", "k"}}}}}});
    // The answer gives success, the path as given and the byte count.
    EXPECT_EQ(answer, (Json {{"success", true}, {"filePath", toStd(dest)}, {"size", size}}));
    EXPECT_TRUE(readAll(dest) == patternBytes(0, size));
    EXPECT_EQ(server.requests().back().header("x-auth"), QByteArray("k"));

    ASSERT_FALSE(pushed.empty());
    for (const Json& event : pushed) {
        EXPECT_EQ(event["action"], "RENAMED");
        EXPECT_EQ(event["id"], 7);
        EXPECT_EQ(event["total"], size);
    }
    const Json& last = pushed.back();
    EXPECT_EQ(last["received"], size);
    EXPECT_EQ(last["progress"], 1.0);
    std::vector<std::string> keys;
    for (auto it = last.begin(); it != last.end(); ++it)
        keys.push_back(it.key());
    // action keeps its first place though its value comes from the meta; id, the meta key not
    // already present, comes last.
    EXPECT_EQ(keys, (std::vector<std::string> {"action", "received", "total", "progress", "id"}));
    // Apart from the completing event, pushes are at least 100 ms apart (a little slack for
    // the timer resolution between the download's clock and this one).
    EXPECT_GE(pushed.size(), 3u);
    EXPECT_LE(pushed.size(), 9u);
    // The last interval is skipped, because the completing event with progress 1.0 is not
    // throttled; over about 600 ms at 100 ms apart, 3 to 9 events are expected.
    for (size_t i = 1; i + 1 < pushTimes.size(); ++i)
        EXPECT_GE(pushTimes[i] - pushTimes[i - 1], 95) << i;
}

TEST_F(NetworkActions, DownloadToPathReportsUnknownTotalsAsMinusOne)
{
    // A body that trickles in for about half a second, so that throttling has something to do.
    const QByteArray body = patternBytes(0, 200'000);
    FixtureResponse noLength = FixtureResponse::text(body, "application/octet-stream");
    // With untilClose framing no length is sent; the gzip case must also report -1, with progress
    // 0.0 throughout.
    noLength.framing = FixtureResponse::Framing::untilClose;
    noLength.trickleBytes = 20'000;
    noLength.trickleEveryMs = 50;
    FixtureResponse gz = FixtureResponse::text(body, "application/octet-stream");
    gz.gzip = true;
    gz.trickleBytes = 2'000;  // the compressed body is small
    gz.trickleEveryMs = 50;
    server.on("/no-length", noLength);
    server.on("/gz", gz);
    for (const char* path : {"/no-length", "/gz"}) {
        SCOPED_TRACE(path);
        // Cleared per path, so each case checks only its own download's events.
        pushed.clear();
        pushTimes.clear();
        const QString dest = dir.filePath(QStringLiteral("x.bin"));
        const Json answer =
            call({{"action", "DOWNLOAD_TO_PATH"},
                  {"payload", {{"url", url(path)}, {"destPath", toStd(dest)}, {"progressAction", "P"}}}});
        EXPECT_EQ(answer["size"], body.size());
        EXPECT_TRUE(readAll(dest) == body);
        ASSERT_FALSE(pushed.empty());
        for (const Json& event : pushed) {
            EXPECT_EQ(event["total"], -1);
            EXPECT_EQ(event["progress"], 0.0);
        }
        // Without a known total there is no completing event: every one is throttled.
        for (size_t i = 1; i < pushTimes.size(); ++i)
            EXPECT_GE(pushTimes[i] - pushTimes[i - 1], 95) << i;
    }
}

TEST_F(NetworkActions, DownloadToPathNeverLeavesAnOldOrPartialFile)
{
    server.on("/ok", FixtureResponse::text("fresh"));
    server.on("/500", FixtureResponse::text("server error page", "text/plain", 500));
    FixtureResponse cut = FixtureResponse::generated(1'000'000);
    cut.fault = FixtureResponse::Fault::closeMidBody;
    cut.faultAfterBytes = 300'000;
    server.on("/cut", cut);
    const QString dest = dir.filePath(QStringLiteral("file.bin"));

    // The old content is longer than "fresh", so a download that only overwrote the start would
    // leave trailing bytes; the equality below rules that out.
    auto writeOld = [&] {
        QFile old(dest);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old content that is longer");
    };
    writeOld();
    EXPECT_EQ(
        call({{"action", "DOWNLOAD_TO_PATH"}, {"payload", {{"url", url("/ok")}, {"destPath", toStd(dest)}}}})["size"],
        5);
    EXPECT_EQ(readAll(dest), QByteArray("fresh"));
    EXPECT_TRUE(pushed.empty()) << "no progressAction, no events";

    // A 500, a body cut at 300000 of 1000000 bytes, and an unrouted path: each answers success
    // false, leaves no file at dest (the old one is gone too) and logs one ERR line with the
    // answer's error.
    for (const char* path : {"/500", "/cut", "/unrouted-404"}) {
        SCOPED_TRACE(path);
        writeOld();
        logs.clear();
        const Json answer =
            call({{"action", "DOWNLOAD_TO_PATH"}, {"payload", {{"url", url(path)}, {"destPath", toStd(dest)}}}});
        EXPECT_EQ(answer["success"], false);
        EXPECT_FALSE(QFile::exists(dest));
        ASSERT_EQ(logs.bodies().size(), 1);
        EXPECT_EQ(logs.bodies()[0],
                  QStringLiteral("Bridge [ERR] DOWNLOAD_TO_PATH: ") + toQString(answer["error"].get<std::string>()));
    }
}

TEST_F(NetworkActions, DownloadToPathValidation)
{
    struct Case {
        Json payload;
        const char* error;
    };
    // An empty url counts as missing, url is checked before destPath, and having no payload at all
    // also gives the url error.
    const Case cases[] = {
        {Json::object(), "Missing \"url\" in payload"},
        {{{"url", ""}, {"destPath", "/tmp/x"}}, "Missing \"url\" in payload"},
        {{{"url", "http://127.0.0.1/x"}}, "Missing \"destPath\" in payload"},
        {{{"url", "http://127.0.0.1/x"}, {"destPath", ""}}, "Missing \"destPath\" in payload"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(call({{"action", "DOWNLOAD_TO_PATH"}, {"payload", c.payload}}),
                  (Json {{"success", false}, {"error", c.error}}));
    EXPECT_EQ(call({{"action", "DOWNLOAD_TO_PATH"}})["error"], "Missing \"url\" in payload");
    EXPECT_TRUE(logs.lines().isEmpty());
}

TEST_F(NetworkActions, SaveFileToDownloadsAsksWhereAndWrites)
{
    // The double returns answer as the chosen path, with unset meaning cancelled, and records in
    // asked each name it is offered.
    SaveDialogDouble& dialog = doubles.dialog;
    server.on("/doc.pdf", FixtureResponse::text("%PDF-from-url", "application/pdf"));
    server.on("/empty", FixtureResponse::text(""));
    const QString target = dir.filePath(QStringLiteral("chosen.pdf"));
    {
        QFile old(target);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("previous content, longer than the new one");
    }
    dialog.answer = target;
    // The name must reach the dialog unchanged, quotes and shell characters included, as plain
    // text.
    const char* trickyName = "a \"quoted\" $(rm -rf ~) `x`; name.pdf";
    // With both url and base64 given, the file holds the fetched body, so base64 is not used when
    // a url is present.
    const Json saved =
        call({{"action", "SAVE_FILE_TO_DOWNLOADS"},
              {"payload", {{"filename", trickyName}, {"url", url("/doc.pdf")}, {"base64", "aWdub3JlZA=="}}}});
    EXPECT_EQ(saved, (Json {{"success", true}, {"path", toStd(target)}}));
    EXPECT_EQ(readAll(target), QByteArray("%PDF-from-url"));
    ASSERT_EQ(dialog.asked.size(), 1u);
    EXPECT_EQ(dialog.asked[0], QString::fromUtf8(trickyName));

    // base64 alone is decoded and replaces the longer existing file completely, as the exact match
    // with "hello" shows.
    EXPECT_EQ(
        call({{"action", "SAVE_FILE_TO_DOWNLOADS"}, {"payload", {{"filename", "b.pdf"}, {"base64", "aGVsbG8="}}}}),
        (Json {{"success", true}, {"path", toStd(target)}}));
    EXPECT_EQ(readAll(target), QByteArray("hello"));

    // An unset answer makes the dialog cancel: the result is Cancelled and the file stays
    // untouched.
    dialog.answer.reset();
    EXPECT_EQ(call({{"action", "SAVE_FILE_TO_DOWNLOADS"}, {"payload", {{"filename", "c.pdf"}, {"base64", "aGk="}}}}),
              (Json {{"success", false}, {"error", "Cancelled"}}));
    EXPECT_EQ(readAll(target), QByteArray("hello"));

    struct Case {
        Json payload;
        const char* error;  // nullptr: any failure text
    };
    // Each of these fails before any dialog: a missing filename, neither url nor base64, an empty
    // url body, an unrouted url and bad base64. A nullptr error accepts any text.
    const Case cases[] = {
        {{{"url", url("/doc.pdf")}}, "Missing filename, and either url or base64"},
        {{{"filename", "x.pdf"}}, "Missing filename, and either url or base64"},
        {{{"filename", "x.pdf"}, {"url", url("/empty")}}, "Empty response from URL"},
        {{{"filename", "x.pdf"}, {"url", url("/nowhere")}}, nullptr},
        {{{"filename", "x.pdf"}, {"base64", "not base64!"}}, "Invalid Base64 text"},
    };
    const size_t askedBefore = dialog.asked.size();
    for (const Case& c : cases) {
        const Json answer = call({{"action", "SAVE_FILE_TO_DOWNLOADS"}, {"payload", c.payload}});
        EXPECT_EQ(answer["success"], false) << c.payload.dump();
        if (c.error) {
            EXPECT_EQ(answer["error"], c.error) << c.payload.dump();
        }
    }
    // An unchanged count shows that checking and fetching happen before the dialog is asked.
    EXPECT_EQ(dialog.asked.size(), askedBefore) << "no dialog for a request that cannot be saved";
}
