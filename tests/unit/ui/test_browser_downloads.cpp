// The browser's own downloads in a real web view (under Xvfb): a link with `download` and a
// response sent as an attachment, in the main view and in a payment layer, land in the user's
// download folder under a name that never replaces a file; progress and the end show in the
// window's snack bar, and "Open" hands the file to the URL launcher.
#include "bridge/app_bridge.h"
#include "common/download_names.h"
#include "fixtures/http_fixture_server.h"
#include "platform/url_launcher.h"
#include "services/app_variant.h"
#include "support/test_core.h"
#include "support/test_support.h"
#include "ui/browser_downloads.h"
#include "ui/browser_environment.h"
#include "ui/local_server.h"
#include "ui/snack_bar.h"
#include "ui/web_view_host.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

using namespace appshell;
using namespace appshell::test;

namespace {

// Set in main before the tests run; it points at the browser environment that lives for the whole
// run.
BrowserEnvironment* g_browser = nullptr;

// A shell that always says it is on screen, has no config, and ignores errors and page state.
class FakeShell : public WebViewShell {
public:
    bool onScreen() const override { return true; }
    void showError(const QString&) override {}
    void pageStarting() override {}
    void pageReady() override {}
    void setBackgroundColor(const QColor&) override {}
    std::optional<GlobalAppConfig> config() const override { return std::nullopt; }
};

// Records each URL instead of opening it and reports success, so "Open" can be checked without a
// desktop.
class RecordingLauncher : public UrlLauncher {
public:
    bool openUrl(const QUrl& url, Mode) override
    {
        launched.push_back(url);
        return true;
    }
    std::vector<QUrl> launched;
};

// A file that cannot be read gives "<missing>" instead of empty bytes. A missing file then fails a
// content comparison visibly, rather than matching an empty body.
QByteArray bytesOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A plain octet-stream body whose Content-Disposition marks it as an attachment. Tests that need
// generated or faulty bodies pass an empty body and set the other fields.
FixtureResponse attachment(QByteArray name, QByteArray body)
{
    FixtureResponse response = FixtureResponse::text(std::move(body), "application/octet-stream");
    response.header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    return response;
}

// A main view on the fixture server's pages (the server stands in for the shell's own), with
// the launcher recording what "Open" hands it.
class BrowserDownloadsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The browser environment must exist before the host and its view are made.
        ASSERT_TRUE(run(g_browser->create()));
        // The download folder is emptied so each test starts from unnumbered names, such as
        // report.pdf before report (1).pdf.
        QDir(userDownloadFolder()).removeRecursively();
        server.on("/page.html",
                  FixtureResponse::text(R"(<!doctype html><a id="a" download="report.pdf" href="/report">Report</a>)",
                                        "text/html"));
        server.on("/report", FixtureResponse::text("%PDF-1.4 report", "application/pdf"));
        // The host's local server resolves to the fixture server's base URL, so pages from it
        // count as the shell's own.
        local = LocalServer {[this] { return std::optional<QString>(server.url({}).toString()); }, {}, {}};
        PlatformServices platform = PlatformServices::native(QStringLiteral("dev.appshell.test"));
        // The raw pointer is taken before ownership moves into the platform services, and from
        // there into root. It stays valid while root lives.
        auto recording = std::make_unique<RecordingLauncher>();
        launcher = recording.get();
        platform.urlLauncher = std::move(recording);
        root = std::make_unique<TestCore>(data.path(), std::move(platform));
        host = std::make_unique<WebViewHost>(shell, WebViewHost::Collaborators {*g_browser, local, variant});
        host->setHandlerServices(root->handlerServices());
        window.resize(720, 480);
        window.show();
        view = host->createView(&window);
        ASSERT_NE(view, nullptr);
        view->resize(window.size());
        // The bridge appears only after the view's first page has loaded, which can take many
        // seconds.
        ASSERT_TRUE(spinUntil([&] { return host->bridge() != nullptr; }, 20000));
        ASSERT_NE(host->downloads(), nullptr) << "the view's profile has no download handler";
        // Only the main profile's handler is connected here. The payment test connects its own
        // profile's handler separately.
        connect(host->downloads());
    }

    void TearDown() override
    {
        // The view is destroyed, and events are then spun briefly so that deferred deletions and
        // pending callbacks run before the members go away.
        host->destroyView();
        spinUntil([] { return false; }, 100);
    }

    void connect(BrowserDownloads* downloads)
    {
        QObject::connect(downloads, &BrowserDownloads::ended, [this](const QString& path, const QString& how) {
            ends.push_back({path, how});
        });
    }

    // The connection is removed afterwards because the lambda captures the local `loaded` by
    // reference. Left connected, a later load would write to a dead stack variable.
    void load(QWebEnginePage* page, const QString& path)
    {
        bool loaded = false;
        auto c = QObject::connect(page, &QWebEnginePage::loadFinished, [&](bool ok) { loaded = ok; });
        page->load(server.url(path));
        EXPECT_TRUE(spinUntil([&] { return loaded; }, 20000)) << path.toStdString();
        QObject::disconnect(c);
    }

    // Waits until more than `before` downloads have ended; gives the last one's path and outcome.
    std::pair<QString, QString> endAfter(size_t before, int timeoutMs = 20000)
    {
        // On timeout, the outcome text says so and the path is empty. The caller's check on the
        // outcome then prints the reason.
        if (!spinUntil([&] { return ends.size() > before; }, timeoutMs))
            return {QString(), QStringLiteral("no end within the time")};
        return ends.back();
    }

    QString snackText()
    {
        // This is null when no snack bar is shown, and then gives an empty text.
        SnackBar* bar = SnackBar::current(&window);
        return bar ? bar->text() : QString();
    }

    QString folder() const { return QDir(userDownloadFolder()).absolutePath(); }

    // Saves what the window shows when the run asks for pictures (APPSHELL_TEST_SHOTS=<folder>).
    void picture(const QString& name)
    {
        const QString shots = qEnvironmentVariable("APPSHELL_TEST_SHOTS");
        if (!shots.isEmpty() && QDir().mkpath(shots))
            window.grab().save(shots + u'/' + name + QStringLiteral(".png"));
    }

    // Members are destroyed in reverse order. The host therefore goes before the window, shell,
    // variant, local server and fixture server it uses, and the temporary directory goes last.
    QTemporaryDir data;
    HttpFixtureServer server;
    LocalServer local;
    AppVariant variant;
    FakeShell shell;
    RecordingLauncher* launcher = nullptr;
    std::unique_ptr<TestCore> root;
    QWidget window;
    std::unique_ptr<WebViewHost> host;
    QWebEngineView* view = nullptr;
    std::vector<std::pair<QString, QString>> ends;
};

}  // namespace

TEST_F(BrowserDownloadsTest, ALinkWithDownloadLandsUnderItsNameAndASecondGetsANumber)
{
    load(view->page(), QStringLiteral("/page.html"));
    // The same link is clicked twice. The first file keeps its name and the second gets " (1)",
    // because the first already exists.
    for (const char* expected : {"report.pdf", "report (1).pdf"}) {
        SCOPED_TRACE(expected);
        const size_t before = ends.size();
        view->page()->runJavaScript(QStringLiteral("document.getElementById('a').click()"));
        const auto [path, outcome] = endAfter(before);
        EXPECT_EQ(outcome, QStringLiteral("completed"));
        EXPECT_EQ(path, folder() + u'/' + QString::fromUtf8(expected));
        EXPECT_EQ(bytesOf(path), QByteArray("%PDF-1.4 report"));
        EXPECT_EQ(snackText(), QStringLiteral("Downloaded ") + QString::fromUtf8(expected));
    }
    // Sorted by name, "report (1).pdf" comes first because a space sorts before a dot.
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files, QDir::Name),
              (QStringList {QStringLiteral("report (1).pdf"), QStringLiteral("report.pdf")}));

    // "Open" hands the file to the desktop.
    SnackBar* bar = SnackBar::current(&window);
    // After the loop, the snack bar belongs to the second download, so "Open" must hand over
    // report (1).pdf.
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->actionText(), QStringLiteral("Open"));
    bar->triggerAction();
    EXPECT_EQ(launcher->launched,
              std::vector<QUrl> {QUrl::fromLocalFile(folder() + QStringLiteral("/report (1).pdf"))});
}

TEST_F(BrowserDownloadsTest, AnAttachmentShowsItsProgressThenItsEnd)
{
    // 256 KiB in 8 KiB pieces, 40 ms apart: a little over a second of progress.
    FixtureResponse slow = attachment("statement.csv", QByteArray());
    slow.generatedSize = 256 * 1024;
    slow.trickleBytes = 8 * 1024;
    slow.trickleEveryMs = 40;
    server.on("/statement", slow);

    QStringList seen;
    bool pictured = false;
    view->page()->load(server.url(QStringLiteral("/statement")));
    // The load only starts asynchronously, so taking the count after the call still sees every end
    // it causes.
    const size_t before = ends.size();
    // Each poll records every new "Downloading" text. A picture is taken once, at the first
    // percentage other than 0%.
    spinUntil(
        [&] {
            const QString text = snackText();
            if (text.startsWith(QStringLiteral("Downloading")) && !seen.contains(text)) {
                seen << text;
                if (!pictured && text.endsWith(QStringLiteral("%")) && !text.endsWith(QStringLiteral(" 0%"))) {
                    picture(QStringLiteral("download-progress"));
                    pictured = true;
                }
            }
            return ends.size() > before;
        },
        20000);
    ASSERT_GT(ends.size(), before) << "the download never ended";
    const auto [path, outcome] = ends.back();
    EXPECT_EQ(outcome, QStringLiteral("completed"));
    EXPECT_EQ(path, folder() + QStringLiteral("/statement.csv"));
    // The saved bytes must equal the generated pattern from offset 0 over the full length.
    EXPECT_EQ(bytesOf(path), patternBytes(0, 256 * 1024));
    // Percent figures, rising, before the end.
    QStringList percents = seen.filter(QStringLiteral("%"));
    // At least two distinct percentage texts prove the snack bar updated during the transfer, not
    // just at its end.
    EXPECT_GE(percents.size(), 2) << seen.join(u'|').toStdString();
    for (const QString& text : percents)
        EXPECT_TRUE(text.startsWith(QStringLiteral("Downloading statement.csv… "))) << text.toStdString();
    EXPECT_EQ(snackText(), QStringLiteral("Downloaded statement.csv"));
    picture(QStringLiteral("download-finished"));
}

TEST_F(BrowserDownloadsTest, APaymentLayerDownloadsTheSameWay)
{
    server.on("/receipt", attachment("receipt.pdf", "receipt"));
    const size_t before = ends.size();
    // openPaymentScreen gives no task when the layer cannot be opened. The assertion below
    // requires one.
    std::optional<QCoro::Task<std::optional<QString>>> screen =
        host->openPaymentScreen(PaymentScreenRequest {.url = server.url(QStringLiteral("/receipt")).toString()});
    ASSERT_TRUE(screen.has_value());
    // Payment layers have a profile of their own, with a handler of its own.
    ASSERT_NE(host->paymentDownloads(), nullptr) << "the payment layers' profile has no download handler";
    // The payment profile's handler is connected only after the layer is opened. The count taken
    // before opening still covers its end.
    connect(host->paymentDownloads());
    const auto [path, outcome] = endAfter(before);
    EXPECT_EQ(outcome, QStringLiteral("completed"));
    EXPECT_EQ(path, folder() + QStringLiteral("/receipt.pdf"));
    EXPECT_EQ(bytesOf(path), QByteArray("receipt"));
    EXPECT_EQ(snackText(), QStringLiteral("Downloaded receipt.pdf"));
    host->destroyView();  // ends the flow, so its task completes before it goes
    // The task must finish once the view is gone; it would otherwise stay suspended.
    EXPECT_TRUE(spinUntil([&] { return screen->isReady(); }, 5000));
}

TEST_F(BrowserDownloadsTest, AFailedOrCancelledDownloadSaysSo)
{
    // This body closes the connection after 1,000 of 100,000 bytes, so the download fails by
    // itself.
    FixtureResponse broken = attachment("broken.bin", QByteArray());
    broken.generatedSize = 100'000;
    broken.fault = FixtureResponse::Fault::closeMidBody;
    broken.faultAfterBytes = 1000;
    server.on("/broken", broken);
    // This body stops sending after 1,000 bytes and never finishes. Pressing Cancel is the only
    // way it ends.
    FixtureResponse stalled = attachment("stalled.bin", QByteArray());
    stalled.generatedSize = 100'000;
    stalled.fault = FixtureResponse::Fault::stallMidBody;
    stalled.faultAfterBytes = 1000;
    server.on("/stalled", stalled);

    struct Case {
        const char* path;
        bool cancel;  // the user presses the progress snack bar's "Cancel"
        const char* outcomeStart;
        const char* snackStart;
    };
    // Outcomes and snack texts are compared by prefix only, so any further detail after them is
    // allowed.
    const Case cases[] = {
        {"/broken", false, "failed: The server ended the transfer early",
         "Download failed: broken.bin (The server ended the transfer early)"},
        {"/stalled", true, "cancelled", "Download cancelled: stalled.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const size_t before = ends.size();
        view->page()->load(server.url(QString::fromUtf8(c.path)));
        if (c.cancel) {
            // The snack bar must be showing this download's progress before its action is
            // "Cancel", so the test waits for that first.
            ASSERT_TRUE(
                spinUntil([&] { return snackText().startsWith(QStringLiteral("Downloading stalled.bin")); }, 20000));
            SnackBar* bar = SnackBar::current(&window);
            ASSERT_EQ(bar->actionText(), QStringLiteral("Cancel"));
            bar->triggerAction();
        }
        const auto [path, outcome] = endAfter(before);
        EXPECT_TRUE(outcome.startsWith(QString::fromUtf8(c.outcomeStart)))
            << outcome.toStdString() << " " << path.toStdString();
        EXPECT_TRUE(snackText().startsWith(QString::fromUtf8(c.snackStart))) << snackText().toStdString();
        // After a failure or a cancel the snack bar offers no action.
        EXPECT_EQ(SnackBar::current(&window)->actionText(), QString()) << "only a finished file can be opened";
        EXPECT_FALSE(QFileInfo::exists(path)) << "a partial file was left as if complete";
    }
}

int main(int argc, char** argv)
{
    // HOME and the XDG folders are set before QApplication and the browser environment exist, so
    // the download folder resolves inside this temporary home.
    QTemporaryDir home;
    // The download folder is ~/Downloads of this temporary home (no user-dirs file names another).
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    // Qt WebEngine needs shared OpenGL contexts, and the attribute has to be set before
    // QApplication is constructed.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // The browser environment lives on main's stack until RUN_ALL_TESTS returns, so g_browser
    // stays valid for every test.
    BrowserEnvironment browser;
    g_browser = &browser;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
