// DOWNLOAD_FILE and SAVE_BASE64_FILE: bytes into the downloaded-files area, and a local URL that
// leads the file server to the stored file.
#include "bridge/network_actions.h"
#include "bridge_fixture.h"
#include "fixtures/http_fixture_server.h"
#include "server/tls_identity.h"
#include "services/app_dio.h"
#include "support/test_core.h"

#include <QDir>
#include <QFile>
#include <QSslConfiguration>
#include <QTemporaryDir>

using namespace appshell;
using namespace appshell::test;

namespace {

// Each test gets a fresh temporary folder holding two stores. One is the fixture's own
// LocalStorageService, which act() hands to the handlers. The other sits inside the TestCore and
// is used by the dispatcher and the root's file server. The HTTP fixture server supplies the
// remote files that DOWNLOAD_FILE fetches.
class DownloadFileActions : public ::testing::Test {
protected:
    // Members are built in declaration order, not in the order of this list, so dir and crypto
    // exist before storage takes its root path and crypto service from them. Moving those fields
    // would hand storage an object that is not yet built.
    DownloadFileActions()
        : bridge(AppBridge::ScriptRunner {}, AppBridge::Callbacks {}), crypto("test"),
          storage(dir.filePath(QStringLiteral("root")), crypto)
    {
        // The crypto service is initialised before the store that was built on it, and both are
        // initialised before any handler runs.
        crypto.init();
        storage.init();
        // /clip.mp4 answers with a fixed body to download, and /empty answers with no bytes, which
        // is the Empty response failure.
        server.on("/clip.mp4", FixtureResponse::text("video bytes", "video/mp4"));
        server.on("/empty", FixtureResponse::text(""));
        logs.clear();  // the store's start-up line
    }

    // The root's file server, started for the tests that need a port.
    QString startedServerBase()
    {
        // The root's store is initialised before its file server starts. baseUrl() is dereferenced
        // without a check, so this must only be called once start() has produced a URL; tests that
        // never call it get a null localUrl.
        root.core.storage().init();
        run(root.core.fileServer().start());
        return *root.core.fileServer().baseUrl();
    }

    // The handlers on the test's store, with the root's file server making the URLs.
    Json act(ActionHandler handler, BridgeActionFromSdk action, Json payload)
    {
        // The doubles are repointed on every call. The handlers therefore always write into the
        // fixture's store, while the URL prefix comes from the root's file server, whether or not
        // it was started.
        doubles.storage = &storage;
        doubles.fileServer = &root.core.fileServer();
        HandlerContext context(bridge, doubles.services());
        return run(handler(context, callOf(action, message(std::move(payload)))));
    }
    Json download(Json payload)
    {
        return act(&network_actions::downloadFile, BridgeActionFromSdk::downloadFile, std::move(payload));
    }
    Json saveBase64(Json payload)
    {
        return act(&network_actions::saveBase64File, BridgeActionFromSdk::saveBase64File, std::move(payload));
    }
    // Through the dispatcher, on the services a composition root wires: its store and server.
    Json dispatchOnRootServices(Json args)
    {
        // Unlike act(), the services come from the root, so files land in root.core.storage()
        // rather than in the fixture's storage. args is an array of objects, each with an action
        // name and a payload.
        HandlerContext context(bridge, root.handlerServices());
        return run(dispatch(context, std::move(args)));
    }
    static BridgeMessage message(Json payload)
    {
        BridgeMessage m;
        m.payload = std::move(payload);
        return m;
    }
    // The absolute URL of a path on the HTTP fixture server, in the form the payload's url field
    // takes.
    std::string url(const char* path) const { return server.url(QString::fromLatin1(path)).toString().toStdString(); }

    // What the file server does with a /downloaded-files/ URL: the rest of the path, split at
    // "/" without empty segments, resolved by the store.
    QString servedFile(const std::string& localUrl) const
    {
        // For example, a URL of base + "/downloaded-files//clip.mp4" leaves "/clip.mp4" after the
        // prefix, splits to ["clip.mp4"] and is resolved as "clip.mp4". A URL outside the prefix
        // gives an empty path, which contentOf reports as missing.
        const QString base = *root.core.fileServer().baseUrl();
        const QString prefix = base + QStringLiteral("/downloaded-files/");
        const QString url = toQString(localUrl);
        if (!url.startsWith(prefix))
            return {};
        return storage.resolveDownloadedFile(url.mid(prefix.size()).split(u'/', Qt::SkipEmptyParts).join(u'/'));
    }

    static QByteArray contentOf(const QString& path)
    {
        QFile file(path);
        // A file that cannot be opened reads as "<missing>", so a wrong or empty path fails the
        // comparison with a visible value instead of matching empty content.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    // dir must stay the first member: every member that takes a path from it is built after it and
    // destroyed before it removes the folder.
    QTemporaryDir dir;
    TestCore root {dir.filePath(QStringLiteral("core"))};
    HttpFixtureServer server;
    AppBridge bridge;
    CryptoService crypto;
    LocalStorageService storage;
    HandlerDoubles doubles;
    // Each test starts from an empty capture, so any line present afterwards came from the action
    // under test.
    LogCapture logs;
};

}  // namespace

// The file server is never started here, so there is no base URL. localUrl is null, path echoes
// the request, the bytes are still written, and a success logs nothing.
TEST_F(DownloadFileActions, WithoutALocalServerTheUrlIsNullAndTheFileStillStored)
{
    const Json noServer = saveBase64({{"base64", "aGVsbG8="}, {"path", "p1/hello.txt"}});
    EXPECT_EQ(noServer, (Json {{"success", true}, {"localUrl", nullptr}, {"path", "p1/hello.txt"}}));
    EXPECT_EQ(contentOf(storage.filePath(StorageNamespace::downloadedFiles, QStringLiteral("p1/hello.txt"))),
              QByteArray("hello"));
    EXPECT_TRUE(logs.lines().isEmpty());
}

TEST_F(DownloadFileActions, TheLocalUrlFetchesTheStoredFileFromTheFileServer)
{
    // Both actions go through the dispatcher on the root's services. The URLs are therefore built
    // from this base, and the files are stored where the root's file server finds them.
    const QString base = startedServerBase();
    const Json answer = dispatchOnRootServices(Json::array(
        {{{"action", "DOWNLOAD_FILE"}, {"payload", {{"url", url("/clip.mp4")}, {"path", "p1/clip.mp4"}}}}}));
    EXPECT_EQ(answer, (Json {{"success", true},
                             {"localUrl", toStd(base) + "/downloaded-files/p1/clip.mp4"},
                             {"path", "p1/clip.mp4"}}));
    const Json deeper = dispatchOnRootServices(Json::array(
        {{{"action", "SAVE_BASE64_FILE"}, {"payload", {{"base64", "ZGVlcA=="}, {"path", "p.1/a b/deep.txt"}}}}}));
    // The store rewrites folder segments: "p.1" becomes "p_1" and "a b" becomes "a_b", while the
    // file name keeps its dot. The URL carries the rewritten names, not the requested ones.
    EXPECT_EQ(deeper["localUrl"], toStd(base) + "/downloaded-files/p_1/a_b/deep.txt");

    // Fetch both as the page would, trusting the server's own certificate.
    QSslConfiguration trusted = QSslConfiguration::defaultConfiguration();
    trusted.addCaCertificate(root.core.fileServer().certificate());
    // The old default is kept and put back after both fetches, so later tests do not inherit trust
    // in this server's certificate. AppDio's requests pick up the process-wide default
    // configuration set here.
    const QSslConfiguration previous = QSslConfiguration::defaultConfiguration();
    QSslConfiguration::setDefaultConfiguration(trusted);
    AppDio page;
    EXPECT_EQ(run(page.get(QUrl(toQString(answer["localUrl"])))).body, QByteArray("video bytes"));
    EXPECT_EQ(run(page.get(QUrl(toQString(deeper["localUrl"])))).body, QByteArray("deep"));
    QSslConfiguration::setDefaultConfiguration(previous);
}

// Each case runs twice, first with no download root and then with one chosen. Each time the URL
// must be the one that servedFile resolves, through the fixture's store, to the bytes just
// written.
TEST_F(DownloadFileActions, TheUrlFollowsWhereTheStoreReallyPutTheFile)
{
    const QString base = startedServerBase();
    struct Case {
        const char* path;
        const char* urlTail;
    };
    // A path with no folder leaves an empty segment, giving a double slash in the URL. servedFile
    // drops that segment when it splits the rest of the URL.
    const Case cases[] = {
        {"p.1/clip.mp4", "/downloaded-files/p_1/clip.mp4"},  // folder sanitised by the store
        {"p1/sub dir/deep/clip.mp4", "/downloaded-files/p1/sub_dir/deep/clip.mp4"},
        {"clip.mp4", "/downloaded-files//clip.mp4"},
    };
    for (bool withRoot : {false, true}) {
        if (withRoot) {
            QDir().mkpath(dir.filePath(QStringLiteral("chosen")));
            // The download root is set by saving a download_root record with activePath and
            // reloading it. The folder is created first, and the assert stops the test if
            // loadDownloadRoot() did not take the record.
            storage.saveRecord(StorageNamespace::global, QStringLiteral("download_root"),
                               Json {{"activePath", toStd(dir.filePath(QStringLiteral("chosen")))}});
            storage.loadDownloadRoot();
            ASSERT_TRUE(storage.downloadRoot());
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.path) + (withRoot ? " (download root)" : ""));
            const Json answer = saveBase64({{"base64", "c3RvcmVk"}, {"path", c.path}});
            ASSERT_EQ(answer["success"], true);
            EXPECT_EQ(answer["localUrl"], toStd(base) + c.urlTail);
            EXPECT_EQ(contentOf(servedFile(answer["localUrl"])), QByteArray("stored"));
            // Only answers written under a download root carry its path. Otherwise the key is
            // absent, not null.
            if (withRoot) {
                EXPECT_EQ(answer["downloadRoot"], toStd(dir.filePath(QStringLiteral("chosen"))));
            } else
                EXPECT_FALSE(answer.contains("downloadRoot"));
        }
    }
}

// Every case must fail with a string error. A nullptr error stands for a failed fetch, a relative
// URL or a ".." path. Their text is not fixed here, so the test only checks that they are logged.
TEST_F(DownloadFileActions, FailuresAnswerAnErrorAndStoreNothing)
{
    // An https fixture server whose certificate is not added to the trusted set. The zero hit
    // count at the end shows that no request reached its /x handler.
    HttpFixtureServer tls(HttpFixtureServer::Scheme::https);
    tls.on("/x", FixtureResponse::text("x"));
    struct Case {
        bool base64;
        Json payload;
        const char* error;  // nullptr: the failure text, logged
    };
    const Case cases[] = {
        {false, {{"path", "p/a"}}, "Missing url or path"},
        {false, {{"url", url("/clip.mp4")}}, "Missing url or path"},
        {false, {{"url", url("/empty")}, {"path", "p/a"}}, "Empty response"},
        {false, {{"url", url("/not-there")}, {"path", "p/a"}}, nullptr},
        {false, {{"url", tls.url(QStringLiteral("/x")).toString().toStdString()}, {"path", "p/a"}}, nullptr},
        {false, {{"url", "relative/url"}, {"path", "p/a"}}, nullptr},
        {true, {{"path", "p/a"}}, "Missing base64 or path"},
        {true, {{"base64", "aGk="}}, "Missing base64 or path"},
        {true, {{"base64", "not base64!"}, {"path", "p/a"}}, "Invalid Base64 text"},
        {true, {{"base64", "aGk="}, {"path", ".."}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        logs.clear();
        const Json answer = c.base64 ? saveBase64(c.payload) : download(c.payload);
        EXPECT_EQ(answer["success"], false);
        ASSERT_TRUE(answer["error"].is_string());
        if (c.error) {
            EXPECT_EQ(answer["error"], c.error);
        }
        // Missing-field and Empty response answers are returned without logging. A Base64 decode
        // failure and every unnamed failure log exactly one line of the form "Bridge [ERR] ACTION:
        // error".
        const bool logged = !c.error || QByteArray(c.error) == "Invalid Base64 text";
        if (logged) {
            ASSERT_EQ(logs.bodies().size(), 1);
            EXPECT_EQ(logs.bodies()[0], QStringLiteral("Bridge [ERR] %1: %2")
                                            .arg(c.base64 ? "SAVE_BASE64_FILE" : "DOWNLOAD_FILE",
                                                 toQString(answer["error"].get<std::string>())));
        } else {
            EXPECT_TRUE(logs.lines().isEmpty());
        }
    }
    // This is checked once, after the loop: no case, including those that reached the network, may
    // leave a file at p/a.
    EXPECT_FALSE(QFile::exists(storage.filePath(StorageNamespace::downloadedFiles, QStringLiteral("p/a"))));
    EXPECT_EQ(tls.hits("/x"), 0);
}

// This follows the same flow as act() but goes through dispatch() on the root's services. The
// downloaded bytes must therefore appear in root.core.storage(), not in the fixture's store.
TEST_F(DownloadFileActions, RoutedByTheDispatcherToTheRootsStore)
{
    const QString base = startedServerBase();
    const Json answer = dispatchOnRootServices(
        Json::array({{{"action", "DOWNLOAD_FILE"}, {"payload", {{"url", url("/clip.mp4")}, {"path", "p9/c.mp4"}}}}}));
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(contentOf(root.core.storage().filePath(StorageNamespace::downloadedFiles, QStringLiteral("p9/c.mp4"))),
              QByteArray("video bytes"));
    const Json saved = dispatchOnRootServices(
        Json::array({{{"action", "SAVE_BASE64_FILE"}, {"payload", {{"base64", "aGk="}, {"path", "p9/h"}}}}}));
    EXPECT_EQ(saved["localUrl"], toStd(base) + "/downloaded-files/p9/h");
}
