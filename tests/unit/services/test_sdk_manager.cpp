/*
 * Tests SdkManager, which keeps web bundles unpacked under static-sdk-assets in the storage
 * directory. In these tests each ensureSdk call sends a HEAD for the archive's ETag. It downloads
 * with GET when the stored tag differs or the bundle's entry file is gone, and can check an
 * Ed25519 signature fetched from the archive path plus .sig. The fixture builds a real
 * LocalStorageService in a temporary directory and a local fixture CDN whose answers follow the
 * mutable fields archive, etag, getOverride and signature. The fixture also records every
 * statusesChanged value for the entry. Tests then inspect request counts, files on disk, the
 * stored tag record and log lines.
 */
#include "common/errors.h"
#include "fixtures/http_fixture_server.h"
#include "services/crypto_service.h"
#include "services/local_storage_service.h"
#include "services/sdk_manager.h"
#include "services/url_policy.h"
#include "support/ed25519_signer.h"
#include "support/test_support.h"
#include "support/zip_builder.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

using namespace appshell;
using namespace std::chrono_literals;
using test::buildZip;
using test::FixtureRequest;
using test::FixtureResponse;
using test::HttpFixtureServer;

namespace {

// Joins log lines for gtest failure messages.
std::string join(const QStringList& lines) { return lines.join(u'\n').toStdString(); }

// Returns "<missing>" when the file cannot be opened, so absence can be compared like content.
QByteArray fileText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Lists files and folders, hidden ones included, relative to root and sorted, so staging or
// download leftovers show up and comparisons do not depend on iteration order.
QStringList filesBelow(const QString& root)
{
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(root).relativeFilePath(it.next());
    out.sort();
    return out;
}

// bundleV1 has an explicit js/ folder entry and an old.css that bundleV2 lacks, which lets tests
// see whether an update removes stale files.
const QByteArray bundleV1 = buildZip({{"index.html", "v1"}, {"js/", {}}, {"js/app.js", "app v1"}, {"old.css", "x"}});
const QByteArray bundleV2 = buildZip({{"index.html", "v2"}, {"js/app.js", "app v2"}});

class SdkManagerTest : public ::testing::Test {
protected:
    // The crypto service is initialised before the store is built on it, and the store is
    // initialised before any test uses it.
    void SetUp() override
    {
        crypto.init();
        store = std::make_unique<LocalStorageService>(dir.path(), crypto);
        store->init();
        // Handlers read the fixture fields at request time, so tests can change the CDN's answers
        // between calls. getOverride applies only to GET, which keeps HEAD reporting the tag while
        // downloads misbehave. An empty etag sends no ETag header.
        cdn.on("/b/main.zip", [this](const FixtureRequest& request) {
            if (request.method == "GET" && getOverride)
                return *getOverride;
            FixtureResponse response = FixtureResponse::text(archive, "application/zip");
            if (!etag.isEmpty())
                response.header("ETag", etag);
            return response;
        });
        // While signature is unset the .sig path answers 404.
        cdn.on("/b/main.zip.sig", [this](const FixtureRequest&) {
            return signature ? FixtureResponse::text(*signature, "application/octet-stream")
                             : FixtureResponse::text("not found", "text/plain", 404);
        });
        entry.id = QStringLiteral("main");
        entry.localPath = QStringLiteral("sdk/main-web");
        // A plain-http loopback URL, which isHttpsOrLoopback admits.
        entry.remoteCdnUrl = QStringLiteral("http://127.0.0.1:%1").arg(cdn.port());
        entry.remotePath = QStringLiteral("/b/main.zip");
    }

    // Whatever options the caller passes, the connect and receive time-outs are forced to 1 s.
    // Every statusesChanged emission appends the status of entry.id, read at emission time, to
    // history.
    std::unique_ptr<SdkManager> makeManager(SdkManager::Options options = {})
    {
        options.connectTimeout = 1000ms;
        options.receiveTimeout = 1000ms;
        auto manager = std::make_unique<SdkManager>(*store, options);
        QObject::connect(manager.get(), &SdkManager::statusesChanged,
                         [this](const SdkStatuses& statuses) { history.push_back(statuses.value(entry.id)); });
        return manager;
    }

    // Runs the coroutine to completion and returns its result.
    bool ensure(SdkManager& manager) { return test::run(manager.ensureSdk(entry)); }

    // With localPath sdk/main-web the tests expect the bundle at static-sdk-assets/main-web under
    // the storage directory.
    QString folder() const { return dir.path() + "/static-sdk-assets/main-web"; }
    int gets() const { return count("GET", "/b/main.zip"); }
    int heads() const { return count("HEAD", "/b/main.zip"); }
    // Counts recorded requests whose method and path both match.
    int count(const QByteArray& method, const QByteArray& path) const
    {
        int n = 0;
        for (const auto& request : cdn.requests())
            n += request.method == method && request.path == path;
        return n;
    }
    // The stored tag record for the bundle, kept in the global namespace under a key built from
    // the bundle id.
    std::optional<Json> tagRecord() const { return store->readJson(StorageNamespace::global, "sdk-etag-main"); }

    QTemporaryDir dir;
    CryptoService crypto {QStringLiteral("test passphrase")};
    std::unique_ptr<LocalStorageService> store;
    HttpFixtureServer cdn;
    SdkEntry entry;
    QByteArray archive = bundleV1;
    QByteArray etag = "\"v1\"";
    std::optional<FixtureResponse> getOverride;
    std::optional<QByteArray> signature;
    std::vector<SdkStatus> history;
};

using S = SdkStatus;

}  // namespace

TEST_F(SdkManagerTest, InstallsThenKeepsAnUnchangedBundle)
{
    auto manager = makeManager();
    EXPECT_TRUE(ensure(*manager));
    // A first install passes through downloading and extracting before ready.
    EXPECT_EQ(history, (std::vector {S::unknown, S::downloading, S::extracting, S::ready}));
    EXPECT_EQ(fileText(folder() + "/index.html"), "v1");
    EXPECT_EQ(fileText(folder() + "/js/app.js"), "app v1");
    const std::optional<Json> tag = tagRecord();
    ASSERT_TRUE(tag.has_value());
    EXPECT_EQ(tag->value("etag", ""), "\"v1\"");
    // updatedAt is expected as a local-style timestamp with milliseconds and no zone suffix, for
    // example 2024-01-02T03:04:05.678.
    EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}$")
                    .match(toQString(tag->value("updatedAt", "")))
                    .hasMatch())
        << tag->dump();

    history.clear();
    EXPECT_TRUE(ensure(*manager));
    // With an unchanged tag the second call only sends a HEAD. That makes one GET and two HEADs in
    // all, and only unknown and ready are emitted.
    EXPECT_EQ(history, (std::vector {S::unknown, S::ready}));
    EXPECT_EQ(gets(), 1);
    EXPECT_EQ(heads(), 2);
    EXPECT_EQ(manager->statuses().value("main"), S::ready);

    // A new tag replaces the whole folder: files the new archive lacks are gone, and no staging
    // folder is left beside it.
    archive = bundleV2;
    etag = "\"v2\"";
    EXPECT_TRUE(ensure(*manager));
    EXPECT_EQ(filesBelow(dir.path() + "/static-sdk-assets"),
              (QStringList {"main-web", "main-web/index.html", "main-web/js", "main-web/js/app.js"}));
    EXPECT_EQ(fileText(folder() + "/js/app.js"), "app v2");
    EXPECT_EQ(tagRecord()->value("etag", ""), "\"v2\"");

    // Same tag, but the entry file was deleted: downloaded again.
    QFile::remove(folder() + "/index.html");
    EXPECT_TRUE(ensure(*manager));
    // Three GETs: the v1 install, the v2 install and this reinstall.
    EXPECT_EQ(gets(), 3);
    EXPECT_EQ(fileText(folder() + "/index.html"), "v2");
}

TEST_F(SdkManagerTest, NoEtagOrFailingHead)
{
    // With no ETag header no tag record is stored.
    etag.clear();
    auto manager = makeManager();
    EXPECT_TRUE(ensure(*manager));
    EXPECT_FALSE(tagRecord().has_value());
    // Present, and no tag to compare: kept without a download.
    EXPECT_TRUE(ensure(*manager));
    EXPECT_EQ(gets(), 1);

    // HEAD refused (404) while the bundle is present: no download.
    cdn.on("/b/main.zip", FixtureResponse::text("gone", "text/plain", 404));
    test::LogCapture log;
    EXPECT_TRUE(ensure(*manager));
    EXPECT_EQ(gets(), 1);
    // Exactly one warning, and it mentions the 404.
    EXPECT_EQ(log.bodies().filter(QRegularExpression("^SdkManager \\[WRN\\] ETag check failed for main: .*404")).size(),
              1)
        << join(log.bodies());
}

TEST_F(SdkManagerTest, TwoEtagHeadersCountAsNoTag)
{
    // The same header twice with different values.
    cdn.on("/b/main.zip", [](const FixtureRequest&) {
        return FixtureResponse::text(bundleV1, "application/zip").header("ETag", "\"a\"").header("ETag", "\"b\"");
    });
    test::LogCapture log;
    auto manager = makeManager();
    EXPECT_TRUE(ensure(*manager));
    EXPECT_TRUE(log.containsBody("SdkManager [WRN] ETag check failed for main: More than one value for header etag"))
        << join(log.bodies());
    EXPECT_FALSE(tagRecord().has_value());
}

// Whatever goes wrong with a new archive, a present bundle stays whole and in use, and an absent
// one ends in `error`; the log names the bundle and the reason.
TEST_F(SdkManagerTest, BadDownloadsKeepTheOldBundle)
{
    // closeMid drops the connection after 100 bytes of the body, and stall stops sending after 100
    // bytes without closing.
    FixtureResponse closeMid = FixtureResponse::text(bundleV2, "application/zip");
    closeMid.fault = FixtureResponse::Fault::closeMidBody;
    closeMid.faultAfterBytes = 100;
    FixtureResponse stall = FixtureResponse::text(bundleV2, "application/zip");
    stall.fault = FixtureResponse::Fault::stallMidBody;
    stall.faultAfterBytes = 100;
    // A 206 partial answer is logged as no archive, even though its body is a whole zip.
    FixtureResponse partial = FixtureResponse::text(bundleV2, "application/zip", 206);
    // 16 << 20 = 16777216 bytes of zeros, twice the 8 << 20 = 8388608 limit set below.
    const QByteArray bomb = buildZip({{"index.html", "bomb"}, {"zeros.bin", QByteArray(16 << 20, '\0')}});
    // A folder entry a/ followed by a file entry a at the same path, so writing the second entry
    // fails after unpacking has begun.
    const QByteArray collision = buildZip({{"index.html", "v3"}, {"a/", {}}, {"a", "file over a folder"}});

    struct Row {
        const char* label;
        FixtureResponse response;
        const char* log;  // the error line's start
    };
    const Row rows[] = {
        {"500", FixtureResponse::text("boom", "text/plain", 500), "SdkManager [ERR] Download failed for main: "},
        {"206", partial, "SdkManager [ERR] Download failed for main: No archive in the response (status 206"},
        {"empty 200", FixtureResponse::text("", "application/zip"),
         "SdkManager [ERR] Download failed for main: No archive"},
        {"closed mid-body", closeMid, "SdkManager [ERR] Download failed for main: "},
        {"stalled mid-body", stall, "SdkManager [ERR] Download failed for main: "},
        {"html", FixtureResponse::text("<html>error page</html>", "text/html"),
         "SdkManager [ERR] main: Cannot open archive: "},
        {"truncated", FixtureResponse::text(bundleV2.left(bundleV2.size() - 40), "application/zip"),
         "SdkManager [ERR] main: Cannot open archive: "},
        {"zip bomb", FixtureResponse::text(bomb, "application/zip"),
         "SdkManager [ERR] main: Zip archive unpacks to more than the limit of 8388608 bytes"},
        {"write fails mid-unpack", FixtureResponse::text(collision, "application/zip"),
         "SdkManager [ERR] main: Cannot write"},
    };
    SdkManager::Options options;
    options.unpack.maxTotalBytes = 8 << 20;
    auto manager = makeManager(options);
    // v1 is installed with the normal GET before any row applies its override.
    ASSERT_TRUE(ensure(*manager));
    // From here on the HEAD reports a new tag, so every call tries a GET and gets the row's
    // answer.
    etag = "\"v2\"";
    for (const Row& row : rows) {
        getOverride = row.response;
        test::LogCapture log;
        history.clear();
        EXPECT_TRUE(ensure(*manager)) << row.label;
        EXPECT_EQ(history.back(), S::ready) << row.label;
        // old.css and the v1 index.html still being there show that the installed folder was not
        // touched.
        EXPECT_EQ(filesBelow(folder()), (QStringList {"index.html", "js", "js/app.js", "old.css"})) << row.label;
        EXPECT_EQ(fileText(folder() + "/index.html"), "v1") << row.label;
        EXPECT_EQ(log.bodies().filter(QRegularExpression("^" + QRegularExpression::escape(row.log))).size(), 1)
            << row.label << "\n"
            << join(log.bodies());
        // The tag record stays at v1, so the next call tries the new archive again.
        EXPECT_EQ(tagRecord()->value("etag", ""), "\"v1\"") << row.label;
        // No staging or download entry is left beside the bundle folder.
        EXPECT_EQ(
            QDir(dir.path() + "/static-sdk-assets").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList {"main-web"})
            << row.label;
    }

    // Second pass with no bundle on disk: every row must fail, end in error and create no folder.
    QDir(folder()).removeRecursively();
    for (const Row& row : rows) {
        getOverride = row.response;
        history.clear();
        EXPECT_FALSE(ensure(*manager)) << row.label;
        EXPECT_EQ(history.back(), S::error) << row.label;
        EXPECT_FALSE(QFileInfo::exists(folder())) << row.label;
    }
}

TEST_F(SdkManagerTest, EntriesOutsideTheBundleAreNotWritten)
{
    // Entries that climb out with .., climb out through a nested path, or name an absolute path
    // inside the temporary directory. Only index.html and css/site.css may be written.
    archive = buildZip({{"index.html", "ok"},
                        {"../escaped.txt", "x"},
                        {"js/../../../escaped2.txt", "x"},
                        {dir.path() + "/absolute.txt", "x"},
                        {"css/site.css", "c"}});
    test::LogCapture log;
    auto manager = makeManager();
    EXPECT_TRUE(ensure(*manager));
    EXPECT_EQ(filesBelow(dir.path() + "/static-sdk-assets"),
              (QStringList {"main-web", "main-web/css", "main-web/css/site.css", "main-web/index.html"}));
    EXPECT_FALSE(QFile::exists(dir.path() + "/absolute.txt"));
    // One warning lists the skipped names, starting with the first one.
    EXPECT_EQ(
        log.bodies()
            .filter("SdkManager [WRN] Skipped archive entries outside the bundle folder of main: ../escaped.txt, ")
            .size(),
        1)
        << join(log.bodies());
}

TEST_F(SdkManagerTest, LocalPathsThatNameNoFolderOfTheirOwnAreRefused)
{
    // A sibling bundle folder with a file in it; a refused local path must not touch it.
    QDir().mkpath(dir.path() + "/static-sdk-assets/other");
    QFile sentinel(dir.path() + "/static-sdk-assets/other/index.html");
    ASSERT_TRUE(sentinel.open(QIODevice::WriteOnly));
    sentinel.close();
    auto manager = makeManager();
    // An empty path, a trailing slash, a path ending in .., a lone dot and a path ending in a dot
    // folder are each refused with one log line. The check after the loop shows none of them sent
    // a request.
    for (const char* localPath : {"", "sdk/", "sdk/..", ".", "a/./"}) {
        entry.localPath = QString::fromUtf8(localPath);
        entry.id = QStringLiteral("main");
        test::LogCapture log;
        EXPECT_FALSE(ensure(*manager)) << localPath;
        EXPECT_EQ(log.bodies().filter("SdkManager [ERR] main: Bundle local path").size(), 1) << join(log.bodies());
    }
    EXPECT_EQ(cdn.requests().size(), 0u);
    EXPECT_TRUE(sentinel.exists());
}

TEST_F(SdkManagerTest, PlainHttpOnlyFromLoopback)
{
    struct Row {
        const char* url;
        bool allowed;
    };
    // The scheme is matched without regard to case. Any 127.x address, localhost and [::1] may use
    // plain http, while a host that only starts with localhost or a private address may not. Other
    // schemes and an empty URL are refused.
    const Row rows[] = {
        {"https://cdn.example.com/b.zip", true},
        {"HTTPS://cdn.example.com/b.zip", true},
        {"http://127.0.0.1:8080/b.zip", true},
        {"http://127.9.9.9/b.zip", true},
        {"http://localhost/b.zip", true},
        {"http://[::1]:90/b.zip", true},
        {"http://cdn.example.com/b.zip", false},
        {"http://localhost.example.com/b.zip", false},
        {"http://10.0.0.1/b.zip", false},
        {"ftp://127.0.0.1/b.zip", false},
        {"file:///tmp/b.zip", false},
        {"", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(isHttpsOrLoopback(QUrl(QString::fromUtf8(row.url))), row.allowed) << row.url;

    // Requests to other hosts are refused before anything is sent.
    entry.remoteCdnUrl = QStringLiteral("http://cdn.invalid");
    test::LogCapture log;
    auto manager = makeManager();
    EXPECT_FALSE(ensure(*manager));
    // The logged URL is remoteCdnUrl joined with remotePath.
    EXPECT_TRUE(log.containsBody("SdkManager [ERR] Download failed for main: Bundles are downloaded over HTTPS only: "
                                 "http://cdn.invalid/b/main.zip"))
        << join(log.bodies());
}

TEST_F(SdkManagerTest, InstallsOverHttps)
{
    // Makes the fixture's certificate trusted in this process so the TLS handshake can succeed.
    HttpFixtureServer::trustCertificateInThisProcess();
    HttpFixtureServer tls(HttpFixtureServer::Scheme::https);
    tls.on("/b/main.zip", FixtureResponse::text(bundleV1, "application/zip").header("ETag", "\"t\""));
    entry.remoteCdnUrl = tls.url("").toString();
    auto manager = makeManager();
    EXPECT_TRUE(ensure(*manager));
    EXPECT_EQ(fileText(folder() + "/index.html"), "v1");
}

TEST_F(SdkManagerTest, SignedArchives)
{
    // Only the publisher's public key is configured, so the stranger's signatures must fail.
    test::Ed25519Signer publisher;
    test::Ed25519Signer stranger;
    SdkManager::Options options;
    options.signingKey = publisher.publicKeyBase64();
    auto manager = makeManager(options);

    // Missing, wrong key, other archive: nothing is unpacked.
    const std::pair<const char*, std::optional<QByteArray>> bad[] = {
        {"missing", std::nullopt},
        {"stranger", stranger.sign(bundleV1)},
        {"other archive", publisher.sign(bundleV2)},
        {"garbage", QByteArray("<html>")},
    };
    // Each bad signature fails the install, leaves no folder and logs one signature error.
    for (const auto& [label, sig] : bad) {
        signature = sig;
        test::LogCapture log;
        EXPECT_FALSE(ensure(*manager)) << label;
        EXPECT_FALSE(QFileInfo::exists(folder())) << label;
        EXPECT_EQ(log.bodies().filter("SdkManager [ERR] Signature check failed for main: ").size(), 1)
            << label << "\n"
            << join(log.bodies());
    }

    // The publisher's signature over the served archive installs it.
    signature = publisher.sign(bundleV1);
    EXPECT_TRUE(ensure(*manager));
    EXPECT_EQ(fileText(folder() + "/index.html"), "v1");

    // A new archive with a bad signature leaves the present bundle in use.
    archive = bundleV2;
    etag = "\"v2\"";
    signature = stranger.sign(bundleV2);
    EXPECT_TRUE(ensure(*manager));
    EXPECT_EQ(fileText(folder() + "/index.html"), "v1");
    EXPECT_EQ(tagRecord()->value("etag", ""), "\"v1\"");

    // A configured key that is not a key installs nothing.
    options.signingKey = QStringLiteral("bm90IGEga2V5");
    // The folder is removed first so a present bundle cannot hide the failure.
    QDir(folder()).removeRecursively();
    auto misconfigured = makeManager(options);
    EXPECT_FALSE(ensure(*misconfigured));
}

TEST_F(SdkManagerTest, OverlappingCallsForOneBundleRunOneAfterTheOther)
{
    auto manager = makeManager();
    bool firstDone = false;
    bool secondDone = false;
    bool first = false;
    bool second = false;
    // The coroutine takes its inputs as parameters, which live in the coroutine frame, rather than
    // as lambda captures.
    auto a = [](SdkManager* m, SdkEntry e, bool* out, bool* done) -> QCoro::Task<> {
        *out = co_await m->ensureSdk(e);
        *done = true;
    };
    // Both start at once (a task runs until its first suspension when made) and are kept until
    // they are done.
    QCoro::Task<> firstCall = a(manager.get(), entry, &first, &firstDone);
    QCoro::Task<> secondCall = a(manager.get(), entry, &second, &secondDone);
    // Spins the event loop for up to 10000 ms until both calls have finished.
    ASSERT_TRUE(test::spinUntil([&] { return firstDone && secondDone; }, 10000));
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_EQ(gets(), 1);  // the second call found the bundle current
    // One HEAD per call.
    EXPECT_EQ(heads(), 2);
    // The second HEAD went out only after the first call had unpacked.
    EXPECT_EQ(cdn.requests()[1].method, "GET");
    EXPECT_EQ(cdn.requests()[2].method, "HEAD");
}

TEST_F(SdkManagerTest, PrefetchHandlesBundlesOneAtATimeInOrder)
{
    // A second bundle with its own tag and an entry file other than index.html.
    cdn.on("/b/second.zip",
           FixtureResponse::text(buildZip({{"start.html", "2"}}), "application/zip").header("ETag", "\"s\""));
    SdkEntry second;
    second.id = QStringLiteral("second");
    second.localPath = QStringLiteral("second");
    second.mainFile = QStringLiteral("start.html");
    second.remoteCdnUrl = entry.remoteCdnUrl;
    second.remotePath = QStringLiteral("/b/second.zip");
    // A copy of second without a remote URL or path; it is expected to end in error without
    // sending a request.
    SdkEntry broken = second;
    broken.id = QStringLiteral("broken");
    broken.localPath = QStringLiteral("broken");
    broken.remoteCdnUrl.clear();
    broken.remotePath.clear();

    auto manager = makeManager();
    test::run(manager->prefetchAllSdks({entry, broken, second}));
    std::vector<QByteArray> order;
    for (const auto& request : cdn.requests())
        order.push_back(request.method + ' ' + request.path);
    // Each bundle's requests finish before the next bundle's begin, and broken adds none.
    EXPECT_EQ(order, (std::vector<QByteArray> {"HEAD /b/main.zip", "GET /b/main.zip", "HEAD /b/second.zip",
                                               "GET /b/second.zip"}));
    EXPECT_EQ(manager->statuses(), (SdkStatuses {{"main", S::ready}, {"broken", S::error}, {"second", S::ready}}));
    EXPECT_EQ(fileText(dir.path() + "/static-sdk-assets/second/start.html"), "2");
}

TEST_F(SdkManagerTest, LeftoversOfAnInterruptedInstallAreRemoved)
{
    // A hidden staging folder beside the bundle folder, like one an interrupted install would
    // leave.
    const QString stale = dir.path() + "/static-sdk-assets/.main-web.staging-1234";
    QDir().mkpath(stale + "/js");
    auto manager = makeManager();
    EXPECT_TRUE(ensure(*manager));
    EXPECT_FALSE(QFileInfo::exists(stale));
    EXPECT_EQ(fileText(folder() + "/index.html"), "v1");
}

// A CDN that sends a huge archive or drips one: the download ends at the cap or the deadline, the
// archive never sits in memory, no download file is left, and a bundle on disk stays in use.
TEST_F(SdkManagerTest, HugeOrDripFedArchivesEndWithinTheirLimits)
{
    // Three hundred million generated bytes, once sent until close and once with the default
    // framing.
    FixtureResponse huge = FixtureResponse::generated(300'000'000);
    huge.framing = FixtureResponse::Framing::untilClose;
    FixtureResponse announcedHuge = FixtureResponse::generated(300'000'000);
    FixtureResponse drip = FixtureResponse::text(bundleV2, "application/zip");
    // One byte every 100 ms, so at most about eight bytes arrive before the 800 ms deadline.
    drip.trickleBytes = 1;
    drip.trickleEveryMs = 100;
    struct Row {
        const char* name;
        FixtureResponse response;
        const char* logged;
    };
    const Row rows[] = {
        {"huge without a length", huge, "Response body larger than 1048576 bytes"},
        {"huge with its length", announcedHuge, "Response body larger than 1048576 bytes"},
        {"drip-fed", drip, "Request timed out: no complete response within 0.8 s"},
    };
    SdkManager::Options options;
    // 1 << 20 = 1048576 appears in the cap message, and 800 ms appears as 0.8 s.
    options.maxArchiveBytes = 1 << 20;
    options.archiveDeadline = 800ms;
    // Every row runs twice, first with no bundle installed and then with v1 installed.
    for (const bool present : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (present ? ", bundle present" : ", bundle absent"));
            // The assets folder and the tag record are cleared so each row starts from an empty
            // store.
            QDir(dir.path() + "/static-sdk-assets").removeRecursively();
            store->deleteRecord(StorageNamespace::global, QStringLiteral("sdk-etag-main"));
            if (present) {
                getOverride.reset();
                // A throwaway manager installs v1 with the normal GET.
                ASSERT_TRUE(ensure(*makeManager(options)));
                etag = "\"v2\"";  // a new archive is announced...
            }
            getOverride = row.response;  // ...and served badly
            test::LogCapture log;
            auto manager = makeManager(options);
            QElapsedTimer timer;
            timer.start();
            EXPECT_EQ(ensure(*manager), present);
            // Far below 300 MB at loopback speed or the drip's full length, so passing shows that
            // the cap or the deadline ended the download.
            EXPECT_LT(timer.elapsed(), 5000);
            EXPECT_EQ(manager->statuses().value(entry.id), present ? S::ready : S::error);
            EXPECT_EQ(fileText(folder() + "/index.html"), present ? QByteArray("v1") : QByteArray("<missing>"));
            // No download file is left anywhere below the assets folder.
            EXPECT_EQ(filesBelow(dir.path() + "/static-sdk-assets").filter(QStringLiteral(".download-")),
                      QStringList());
            const QStringList lines = log.bodies();
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QString& l) {
                return l.startsWith("SdkManager [ERR] Download failed for main: ")
                       && l.contains(QString::fromUtf8(row.logged));
            })) << join(lines);
            // Restores the v1 tag for the next row.
            etag = "\"v1\"";
        }
    }
}
