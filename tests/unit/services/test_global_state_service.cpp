/*
 * Tests GlobalStateService, which loads the global configuration document: it publishes a stored
 * copy first, then asks mirrors one by one until one gives a usable document, stores that document
 * and its ETag, and ends in the running or error state. The fixture gives each test a fresh
 * encrypted LocalStorageService in a temporary folder and eight mirror URLs on one
 * HttpFixtureServer. makeService fills in the options and records every stateChanged. The tests
 * cover failing and abusive mirrors, If-None-Match with 304 answers, damaged stored copies, a
 * store that cannot write, and signed documents whose version must not go back.
 */
#include "fixtures/http_fixture_server.h"
#include "services/crypto_service.h"
#include "services/global_state_service.h"
#include "services/local_storage_service.h"
#include "support/ed25519_signer.h"
#include "support/test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

using namespace appshell;
using namespace std::chrono_literals;
using test::FixtureResponse;
using test::HttpFixtureServer;

namespace {

// goodDoc has one SDK, "main", and newerDoc has two with "next" first, so defaultSdk shows which
// document the service took.
const QByteArray goodDoc = R"({"id": "cfg", "all_flutter_sdks": [{"id": "main", "local_path": "sdk/main"}]})";
const QByteArray newerDoc = R"({"all_flutter_sdks": [{"id": "next", "local_path": "sdk/next"}, {"local_path": "b"}]})";
// The query the service appends from makeService's sources, in buildAppParams order; every
// expected request target is a mirror path followed by this.
const QString params =
    QStringLiteral("?bundleId=dev.test&appVersion=2.0&buildNumber=7&platform=linux&osVersion=Test+OS+1");

std::string join(const QStringList& lines) { return lines.join(u'\n').toStdString(); }

class GlobalStateServiceTest : public ::testing::Test {
protected:
    // crypto must be initialized before the store is built on it, and the store before tests write
    // to it. A mirror path with no handler counts as a failing mirror, as the test where nothing
    // is served shows.
    void SetUp() override
    {
        crypto.init();
        store = std::make_unique<LocalStorageService>(dir.path(), crypto);
        store->init();
        for (int i = 1; i <= 8; ++i)
            mirrorUrls << cdn.url(QStringLiteral("/m%1/doc").arg(i)).toString();
    }

    // An empty mirrors list means all eight, and adjust may change options after the defaults are
    // set. The 500 ms timeouts keep silent mirrors short.
    std::unique_ptr<GlobalStateService>
    makeService(QStringList mirrors = {}, const std::function<void(GlobalStateService::Options&)>& adjust = {})
    {
        GlobalStateService::Options options;
        options.mirrors = mirrors.isEmpty() ? mirrorUrls : mirrors;
        options.appParamSources = [] {
            AppParamSources sources;
            sources.packageInfo = [] { return AppParamSources::Package {"dev.test", "2.0", "7"}; };
            sources.platform = QStringLiteral("linux");
            sources.osVersion = QStringLiteral("Test OS 1");
            return sources;
        };
        options.connectTimeout = 500ms;
        options.receiveTimeout = 500ms;
        if (adjust)
            adjust(options);
        auto service = std::make_unique<GlobalStateService>(*store, options);
        // Records every state change so tests can check the sequence.
        QObject::connect(service.get(), &GlobalStateService::stateChanged,
                         [this](GlobalAppState state) { states.push_back(state); });
        return service;
    }

    // What a previous run left in the store.
    void storeCached(const QByteArray& document, const std::optional<QString>& tag)
    {
        // Stores the document record carrying the tag, plus a separate etag entry only when a tag
        // is given, matching what the first test shows the service writing.
        store->saveRecord(StorageNamespace::global, "global-config-doc", Json::parse(document.toStdString()), tag);
        if (tag)
            store->writeJson(StorageNamespace::global, "global-config-etag", Json {{"etag", toStd(*tag)}});
    }

    std::optional<Json> storedDoc() const { return store->readRecordData("global-config-doc"); }
    std::optional<Json> storedTag() const { return store->readJson(StorageNamespace::global, "global-config-etag"); }
    // Counts every request the fixture saw on any path, .sig requests included.
    int mirrorHits() const { return int(cdn.requests().size()); }

    QTemporaryDir dir;
    CryptoService crypto {QStringLiteral("test passphrase")};
    std::unique_ptr<LocalStorageService> store;
    HttpFixtureServer cdn;
    QStringList mirrorUrls;
    std::vector<GlobalAppState> states;
};

}  // namespace

// Every kind of failing mirror in one pass; the last one answers. Each failure is logged in its
// own form, nothing from a failing mirror is stored, and the mirrors are asked in order.
TEST_F(GlobalStateServiceTest, FailingMirrorsThenAGoodOne)
{
    // A server that is opened and then destroyed leaves a port with nothing listening, so the
    // sixth mirror gets a refused connection.
    quint16 closedPort;
    {
        HttpFixtureServer closed;
        closedPort = closed.port();
    }
    QStringList mirrors = mirrorUrls;
    mirrors[5] = QStringLiteral("http://127.0.0.1:%1/m6/doc").arg(closedPort);

    // Mirror roles: m1 answers 500, m2 HTML, m3 a JSON list, m4 an SDK with a numeric id, m5 two
    // ETag headers, m6 refuses, m7 never answers, and m8 serves newerDoc wrapped in whitespace.
    cdn.on("/m1/doc", FixtureResponse::text("oops", "text/plain", 500));
    cdn.on("/m2/doc", FixtureResponse::text("<html><body>maintenance</body></html>", "text/html"));
    cdn.on("/m3/doc", FixtureResponse::text("  [{\"id\": 1}]", "application/json"));
    cdn.on("/m4/doc",
           FixtureResponse::text(R"({"all_flutter_sdks": [{"id": 5}]})", "application/json").header("ETag", "\"bad\""));
    cdn.on("/m5/doc",
           FixtureResponse::text(goodDoc, "application/json").header("ETag", "\"a\"").header("ETag", "\"b\""));
    FixtureResponse silent = FixtureResponse::text(goodDoc);
    silent.fault = FixtureResponse::Fault::noResponse;
    cdn.on("/m7/doc", silent);
    cdn.on("/m8/doc", FixtureResponse::text("\n " + newerDoc + "\n", "application/json").header("ETag", "\"v8\""));

    test::LogCapture log;
    auto service = makeService(mirrors);
    test::run(service->initConfig());

    EXPECT_EQ(service->state(), GlobalAppState::running);
    EXPECT_FALSE(service->errorMessage().has_value());
    ASSERT_TRUE(service->config().has_value());
    EXPECT_EQ(service->config()->sdks.size(), 2u);
    EXPECT_EQ(service->config()->defaultSdk()->id, "next");
    // m8's ETag becomes the service's tag and is stored both on its own and inside the stored
    // document record.
    EXPECT_EQ(service->etag(), "\"v8\"");
    EXPECT_EQ(storedDoc(), Json::parse(newerDoc.toStdString()));
    EXPECT_EQ(storedTag(), (Json {{"etag", "\"v8\""}}));
    EXPECT_EQ(store->readJson(StorageNamespace::global, "global-config-doc")->value("etag", ""), "\"v8\"");

    std::vector<QByteArray> asked;
    for (const auto& request : cdn.requests())
        asked.push_back(request.target);
    const std::vector<QByteArray> expected {"/m1/doc" + params.toUtf8(), "/m2/doc" + params.toUtf8(),
                                            "/m3/doc" + params.toUtf8(), "/m4/doc" + params.toUtf8(),
                                            "/m5/doc" + params.toUtf8(), "/m7/doc" + params.toUtf8(),
                                            "/m8/doc" + params.toUtf8()};
    // m6 never reaches the fixture, so seven targets were seen, each with the params query.
    EXPECT_EQ(asked, expected);
    // With no stored tag, the first request carries no If-None-Match.
    EXPECT_TRUE(cdn.requests()[0].header("if-none-match").isEmpty());

    const QStringList lines = log.bodies();
    // Logged without the query.
    const auto url = [&](int i) { return mirrors[i - 1]; };
    const auto has = [&](const QString& start) {
        return std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(start); });
    };
    // Transport and status failures log "Failed from" with a kind, status and error; failures of
    // the content log "Error from" with the reason.
    EXPECT_TRUE(has("App [ERR] GlobalStateService: Failed from " + url(1) + " [badStatus] status=500 error="))
        << join(lines);
    EXPECT_TRUE(lines.contains("App [DBG] GlobalStateService: GET " + url(2) + " → 200")) << join(lines);
    EXPECT_TRUE(lines.contains("App [DBG] GlobalStateService: GET " + url(3) + " → 200")) << join(lines);
    EXPECT_TRUE(has("App [ERR] GlobalStateService: Error from " + url(4) + ": type 'number' is not a subtype"))
        << join(lines);
    EXPECT_TRUE(
        lines.contains("App [ERR] GlobalStateService: Error from " + url(5) + ": More than one value for header etag"))
        << join(lines);
    EXPECT_TRUE(has("App [ERR] GlobalStateService: Failed from " + url(6) + " [connection] status=null error="))
        << join(lines);
    EXPECT_TRUE(has("App [ERR] GlobalStateService: Failed from " + url(7) + " [timeout] status=null")) << join(lines);
    EXPECT_TRUE(lines.contains("App [DBG] GlobalStateService: GET " + url(8) + " → 200")) << join(lines);
    // HTML and a list are skipped without a line of their own.
    EXPECT_FALSE(has("App [ERR] GlobalStateService: JSON parse")) << join(lines);
    // The HTML and list answers leave only their GET line.
    EXPECT_FALSE(has("App [ERR] GlobalStateService: Error from " + url(2)));
    EXPECT_FALSE(has("App [ERR] GlobalStateService: Error from " + url(3)));
}

TEST_F(GlobalStateServiceTest, CachedCopyAndTagThen304StopsAtOnce)
{
    // A cached goodDoc with tag "v1"; m1 answers 304 to that tag, so newerDoc is never sent.
    storeCached(goodDoc, QStringLiteral("\"v1\""));
    cdn.onWithEtag("/m1/doc", newerDoc, "\"v1\"");
    auto service = makeService();
    QStringList seen;
    QObject::connect(service.get(), &GlobalStateService::configChanged, [&] {
        // Records the default SDK id at each configChanged, and whether the state was still
        // loading then.
        seen << service->config()->defaultSdk()->id + (service->state() == GlobalAppState::loading ? " loading" : "");
    });
    test::run(service->initConfig());

    EXPECT_EQ(seen, QStringList {"main loading"});  // published from the cache before any mirror answered
    EXPECT_EQ(service->state(), GlobalAppState::running);
    // A 304 ends the search at the first mirror and keeps the cached copy.
    EXPECT_EQ(mirrorHits(), 1);
    EXPECT_EQ(cdn.requests()[0].header("if-none-match"), "\"v1\"");
    EXPECT_EQ(storedDoc(), Json::parse(goodDoc.toStdString()));
}

TEST_F(GlobalStateServiceTest, NothingAnywhereThenRetrySucceeds)
{
    test::LogCapture log;
    auto service = makeService();
    // With no handlers all eight mirrors fail, and with no stored copy the result is error with
    // noConfigMessage.
    test::run(service->initConfig());
    EXPECT_EQ(service->state(), GlobalAppState::error);
    EXPECT_EQ(service->errorMessage(), GlobalStateService::noConfigMessage);
    EXPECT_EQ(mirrorHits(), 8);
    EXPECT_FALSE(service->config().has_value());

    // m3 now serves goodDoc with a weak ETag, and the retry takes both.
    cdn.on("/m3/doc", FixtureResponse::text(goodDoc).header("ETag", "W/\"3\""));
    test::run(service->initConfig());
    EXPECT_EQ(service->state(), GlobalAppState::running);
    EXPECT_FALSE(service->errorMessage().has_value());
    EXPECT_EQ(service->config()->defaultSdk()->id, "main");
    EXPECT_EQ(storedTag(), (Json {{"etag", "W/\"3\""}}));
    // The first run reports only error; the retry reports loading and then running.
    EXPECT_EQ(states, (std::vector {GlobalAppState::error, GlobalAppState::loading, GlobalAppState::running}));

    // A retry whose mirrors all fail keeps the configuration already shown.
    cdn.on("/m3/doc", FixtureResponse::text("", "text/plain", 503));
    test::run(service->initConfig());
    EXPECT_EQ(service->state(), GlobalAppState::running);
    EXPECT_EQ(service->config()->defaultSdk()->id, "main");
}

TEST_F(GlobalStateServiceTest, StoredTagWithoutDocumentAnd304EndsInError)
{
    // A tag with no stored document: the service stops at m1's 304, which it cannot use, and ends
    // in error.
    store->writeJson(StorageNamespace::global, "global-config-etag", Json {{"etag", "\"v1\""}});
    cdn.onWithEtag("/m1/doc", goodDoc, "\"v1\"");
    auto service = makeService();
    test::run(service->initConfig());
    EXPECT_EQ(mirrorHits(), 1);
    EXPECT_EQ(service->state(), GlobalAppState::error);
    EXPECT_EQ(service->errorMessage(), GlobalStateService::noConfigMessage);
}

TEST_F(GlobalStateServiceTest, ResponseWithoutEtagKeepsTheStoredTag)
{
    storeCached(goodDoc, QStringLiteral("\"v1\""));
    // newerDoc is served without an ETag. It is stored without an etag field, while the separate
    // tag entry and the service's tag stay "v1".
    cdn.on("/m1/doc", FixtureResponse::text(newerDoc));
    auto service = makeService();
    test::run(service->initConfig());
    EXPECT_EQ(service->config()->defaultSdk()->id, "next");
    EXPECT_EQ(storedDoc(), Json::parse(newerDoc.toStdString()));
    EXPECT_FALSE(store->readJson(StorageNamespace::global, "global-config-doc")->contains("etag"));
    EXPECT_EQ(storedTag(), (Json {{"etag", "\"v1\""}}));
    EXPECT_EQ(service->etag(), "\"v1\"");
}

// A document that does not parse never replaces the stored one, so the next start still has a
// configuration; a stored document that does not parse (older version, damaged disk) does not
// stop the mirrors from being asked.
TEST_F(GlobalStateServiceTest, InvalidDocumentsNeverLockTheShellOut)
{
    storeCached(goodDoc, QStringLiteral("\"v1\""));
    // m1 serves an id of the wrong type, which parsing refuses.
    cdn.on("/m1/doc", FixtureResponse::text(R"({"id": 42})").header("ETag", "\"bad\""));
    {
        auto service = makeService();
        test::run(service->initConfig());
        EXPECT_EQ(service->state(), GlobalAppState::running);
        EXPECT_EQ(service->config()->defaultSdk()->id, "main");
        EXPECT_EQ(service->etag(), "\"v1\"");
        // Request 1 goes to m2, so the stored tag is still sent after m1's refusal, and the cached
        // copy keeps the service running.
        EXPECT_EQ(cdn.requests().at(1).header("if-none-match"), "\"v1\"");
    }
    // After the service is gone the store still holds goodDoc and "v1".
    EXPECT_EQ(storedDoc(), Json::parse(goodDoc.toStdString()));
    EXPECT_EQ(storedTag(), (Json {{"etag", "\"v1\""}}));

    // A damaged copy on disk: logged, treated as absent, and its tag is not sent (the mirror
    // would confirm the damaged copy with a 304).
    storeCached(R"({"all_flutter_sdks": "not a list"})", QStringLiteral("\"v2\""));
    cdn.onWithEtag("/m1/doc", goodDoc, "\"v2\"");
    test::LogCapture log;
    auto service = makeService();
    test::run(service->initConfig());
    // Exactly one "Init:" error is logged for the damaged stored copy.
    EXPECT_TRUE(log.bodies().filter(QRegularExpression("^App \\[ERR\\] GlobalStateService: Init: type 'string'")).size()
                == 1)
        << join(log.bodies());
    EXPECT_TRUE(cdn.requests().back().header("if-none-match").isEmpty());
    EXPECT_EQ(service->state(), GlobalAppState::running);
    EXPECT_EQ(service->config()->defaultSdk()->id, "main");
    // The "v2" tag comes from m1's 200 answer, because no tag was sent.
    EXPECT_EQ(storedTag(), (Json {{"etag", "\"v2\""}}));

    // The same damaged copy with every mirror failing: the usual message, not the parse error.
    storeCached(R"({"id": []})", std::nullopt);
    // This time the stored copy is damaged and has no tag, and m1 answers 404 while the rest have
    // no handler.
    cdn.on("/m1/doc", FixtureResponse::text("", "text/plain", 404));
    auto offline = makeService();
    test::run(offline->initConfig());
    EXPECT_EQ(offline->state(), GlobalAppState::error);
    EXPECT_EQ(offline->errorMessage(), GlobalStateService::noConfigMessage);
}

TEST_F(GlobalStateServiceTest, StoreWriteFailureCountsAsMirrorFailure)
{
    // A folder where the document file belongs makes every write of it fail.
    QDir().mkpath(store->recordPath(StorageNamespace::global, "global-config-doc"));
    cdn.on("/m1/doc", FixtureResponse::text(goodDoc).header("ETag", "\"v1\""));
    test::LogCapture log;
    auto service = makeService();
    test::run(service->initConfig());
    // Failing to store m1's document counts as m1 failing, so all eight mirrors are asked.
    EXPECT_EQ(mirrorHits(), 8);
    EXPECT_EQ(log.bodies().filter("App [ERR] GlobalStateService: Error from " + mirrorUrls[0] + ": ").size(), 1)
        << join(log.bodies());
    EXPECT_EQ(service->state(), GlobalAppState::error);
    // No tag is stored, because its document could not be.
    EXPECT_FALSE(storedTag().has_value());
}

TEST_F(GlobalStateServiceTest, MalformedJsonIsLoggedAndSkipped)
{
    // m1 is cut-off JSON and m2 an empty JSON body. Only one "JSON parse" line is expected, so the
    // empty body is skipped without one.
    cdn.on("/m1/doc", FixtureResponse::text("{\"all_flutter_sdks\": [", "application/json"));
    cdn.on("/m2/doc", FixtureResponse::text("", "application/json"));
    cdn.on("/m3/doc", FixtureResponse::text(goodDoc));
    test::LogCapture log;
    auto service = makeService();
    test::run(service->initConfig());
    EXPECT_EQ(service->state(), GlobalAppState::running);
    EXPECT_EQ(log.bodies().filter("App [ERR] GlobalStateService: JSON parse: ").size(), 1) << join(log.bodies());
    // m3 is taken, so the search stops after three requests.
    EXPECT_EQ(mirrorHits(), 3);
}

// A hostile or broken mirror in each of its forms, then a good one: every bad answer ends within
// its limits, is logged and leaves nothing behind; the good document is taken.
TEST_F(GlobalStateServiceTest, HostileMirrorsAreSkipped)
{
    // 100,000 nested arrays, far beyond the 64 levels named in the expected log line.
    QByteArray deep = "{\"a\":";
    for (int i = 0; i < 100'000; ++i)
        deep += "[";
    deep += QByteArray(100'000, ']') + "}";
    cdn.on("/m1/doc", FixtureResponse::text(deep, "application/json"));
    // 300,000,000 generated bytes sent until close with no length, while m3 serves the same with a
    // length. Both must stop at the 1048576-byte limit.
    FixtureResponse huge = FixtureResponse::generated(300'000'000);
    huge.framing = FixtureResponse::Framing::untilClose;
    cdn.on("/m2/doc", huge);
    cdn.on("/m3/doc", FixtureResponse::generated(300'000'000));  // announces its length
    FixtureResponse drip = FixtureResponse::text(goodDoc, "application/json");
    // One byte every 100 ms would take many seconds for goodDoc; the 800 ms mirrorDeadline set
    // below cuts it off with a timeout.
    drip.trickleBytes = 1;
    drip.trickleEveryMs = 100;
    cdn.on("/m4/doc", drip);
    cdn.on("/m6/doc", FixtureResponse::text(newerDoc, "application/json"));
    QStringList mirrors = mirrorUrls.mid(0, 6);
    // The fifth of six mirrors becomes a plain-HTTP URL, refused before any request is made.
    mirrors[4] = QStringLiteral("http://config.example.invalid/doc");

    test::LogCapture log;
    auto service = makeService(mirrors, [](GlobalStateService::Options& options) { options.mirrorDeadline = 800ms; });
    QElapsedTimer timer;
    timer.start();
    test::run(service->initConfig());
    // Eight seconds bounds the whole run, so no bad mirror is allowed to run its full course.
    EXPECT_LT(timer.elapsed(), 8000);

    EXPECT_EQ(service->state(), GlobalAppState::running);
    ASSERT_TRUE(service->config());
    EXPECT_EQ(service->config()->defaultSdk()->id, "next");
    EXPECT_EQ(storedDoc(), Json::parse(newerDoc.toStdString()));
    const QStringList lines = log.bodies();
    const auto has = [&](const QString& text) {
        return std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(text); });
    };
    EXPECT_TRUE(has("App [ERR] GlobalStateService: JSON parse: JSON nested deeper than 64 levels")) << join(lines);
    for (const int i : {2, 3})
        EXPECT_TRUE(has("App [ERR] GlobalStateService: Failed from " + mirrors[i - 1]
                        + " [tooLarge] status=200 error=null msg=Response body larger than 1048576 bytes"))
            << i << join(lines);
    EXPECT_TRUE(has("App [ERR] GlobalStateService: Failed from " + mirrors[3]
                    + " [timeout] status=200 error=null msg=Request timed out"))
        << join(lines);
    EXPECT_TRUE(lines.contains(
        "App [ERR] GlobalStateService: Error from http://config.example.invalid/doc: Configuration mirrors "
        "are asked over HTTPS only: http://config.example.invalid/doc"))
        << join(lines);
}

// With a signing key, a document counts only with a valid signature beside it and a version
// not below the stored one; anything else is refused, logged, and the stored copy stays.
TEST_F(GlobalStateServiceTest, SignedDocumentsAndNoRollback)
{
    const test::Ed25519Signer publisher;
    const test::Ed25519Signer stranger;
    const QByteArray storedV5 = R"({"version": 5, "all_flutter_sdks": [{"id": "v5", "local_path": "sdk/v5"}]})";
    const QByteArray v4 = R"({"version": 4, "all_flutter_sdks": [{"id": "v4", "local_path": "sdk/v4"}]})";
    const QByteArray v6 = R"({"version": 6, "all_flutter_sdks": [{"id": "v6", "local_path": "sdk/v6"}]})";
    const QByteArray unversioned = R"({"all_flutter_sdks": [{"id": "none", "local_path": "sdk/none"}]})";
    // Each row gives the document served, the signature served at ".sig" (none means a 404 there),
    // and the log prefix expected.
    struct Row {
        const char* name;
        QByteArray document;
        std::optional<QByteArray> signature;
        QString logged;
    };
    const QString error = "App [ERR] GlobalStateService: Error from " + mirrorUrls[0] + ": ";
    const Row rows[] = {
        {"wrong key", v6, stranger.sign(v6), error + "Configuration signature does not match the document"},
        {"signature of another document", v6, publisher.sign(v4),
         error + "Configuration signature does not match the document"},
        {"Base64 text of a wrong signature", v6, stranger.sign(v6).toBase64(),
         error + "Configuration signature does not match the document"},
        {"no signature", v6, std::nullopt,
         "App [ERR] GlobalStateService: Failed from " + mirrorUrls[0] + " [badStatus] status=404"},
        {"older version", v4, publisher.sign(v4), error + "Configuration version 4 is older than the stored version 5"},
        {"no version", unversioned, publisher.sign(unversioned),
         error + "Configuration version (none) is older than the stored version 5"},
    };
    const auto serve = [this](const QByteArray& document, const std::optional<QByteArray>& signature) {
        cdn.on("/m1/doc", FixtureResponse::text(document, "application/json"));
        cdn.on("/m1/doc.sig", signature ? FixtureResponse::text(*signature, "application/octet-stream")
                                        : FixtureResponse::text("not found", "text/plain", 404));
    };
    const auto signedBy = [](const QString& key) {
        return [key](GlobalStateService::Options& options) { options.signingKey = key; };
    };
    // Stored v5 with no tag; every refused row must leave it both as the config and in the store.
    storeCached(storedV5, std::nullopt);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        serve(row.document, row.signature);
        test::LogCapture log;
        // Only the first mirror is asked, so a refusal falls back to the stored copy.
        auto service = makeService(mirrorUrls.mid(0, 1), signedBy(publisher.publicKeyBase64()));
        test::run(service->initConfig());
        EXPECT_EQ(service->state(), GlobalAppState::running);
        ASSERT_TRUE(service->config());
        EXPECT_EQ(service->config()->defaultSdk()->id, "v5");
        EXPECT_EQ(storedDoc(), Json::parse(storedV5.toStdString()));
        const QStringList lines = log.bodies();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(row.logged); }))
            << join(lines);
    }

    // An unusable key refuses everything rather than nothing.
    serve(v6, publisher.sign(v6));
    // A key string that does not form a usable key means even a correctly signed v6 is refused.
    auto broken = makeService(mirrorUrls.mid(0, 1), signedBy(QStringLiteral("bm90IGEga2V5")));
    test::run(broken->initConfig());
    EXPECT_EQ(storedDoc(), Json::parse(storedV5.toStdString()));

    // The signature of the exact bytes served, as raw bytes or as Base64 text: taken.
    for (const bool base64 : {false, true}) {
        // The signature is accepted as raw bytes and as Base64 text with a newline, as with
        // BundleSignatureKey.
        serve(v6, base64 ? publisher.sign(v6).toBase64() + "\n" : publisher.sign(v6));
        auto service = makeService(mirrorUrls.mid(0, 1), signedBy(publisher.publicKeyBase64()));
        test::run(service->initConfig());
        ASSERT_TRUE(service->config());
        EXPECT_EQ(service->config()->defaultSdk()->id, "v6");
        EXPECT_EQ(storedDoc(), Json::parse(v6.toStdString()));
    }
    // The signature is asked for at the document's path + ".sig", with the same query.
    EXPECT_EQ(cdn.requests().back().target, "/m1/doc.sig" + params.toUtf8());
}
