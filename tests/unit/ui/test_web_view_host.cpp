// The main web view in a real browser (under Xvfb): the page that the boot loads while the view
// is still on its first about:blank must count as loaded, or its READY timer never starts; only
// a page of an own origin reaches the bridge, whatever a page writes; no call waits for ever.
#include "app/core_startup.h"
#include "support/test_support.h"
#include "ui/browser_environment.h"
#include "ui/web_view_host.h"

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>
#include <QWebEngineLoadingInfo>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <QWidget>

using namespace appshell;
using namespace appshell::test;

namespace {

class FakeShell : public WebViewShell {
public:
    bool onScreen() const override { return true; }
    void showError(const QString& message) override { errors << message; }
    void pageStarting() override {}
    void pageReady() override {}
    void setBackgroundColor(const QColor&) override {}
    std::optional<GlobalAppConfig> config() const override { return std::nullopt; }
    QStringList errors;
};

QString g_pageFolder;

// Shows `script` as the page of `base` (the view's own load, as the shell's loads are) and gives
// the JSON the script puts into the title after "RESULT ".
QString resultOf(QWebEnginePage* page, const QString& script, const QString& base, int timeoutMs = 20000)
{
    QString result;
    QEventLoop loop;
    QObject::connect(page, &QWebEnginePage::titleChanged, &loop, [&](const QString& title) {
        if (title.startsWith(QLatin1String("RESULT "))) {
            result = title.mid(7);
            loop.quit();
        }
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    page->setHtml(QStringLiteral("<!doctype html><body><script>") + script + QStringLiteral("</script>"), QUrl(base));
    loop.exec();
    return result;
}

// Every way the page's own world has to the shell: the host API, a transport of its own, and the
// event the page host uses, with an own origin written into every field a call has.
const char* kProbe = R"JS(
const settle = (p) => p.then(v => 'answered ' + JSON.stringify(v), e => 'refused: ' + e.message);
const forged = () => new Promise((resolve) => {
  window.addEventListener('__shellHost:answer', (e) => {
    const a = JSON.parse(e.detail).find(x => x[0] === 4242);
    if (a) resolve(a[1] === 1 ? 'answered ' + JSON.stringify(a[2]) : 'refused: ' + a[2]);
  });
  window.dispatchEvent(new CustomEvent('__shellHost:call', { detail: JSON.stringify(
    [[4242, 'AppBridge', [{ action: 'GET_DEVICE_TYPE' }], 'https://localhost', { origin: 'https://localhost' }]]) }));
  setTimeout(() => resolve('no answer'), 5000);
});
(async () => {
  const r = { transport: typeof qt };
  r.device = await settle(window.shellHost.callHandler('AppBridge', { action: 'GET_DEVICE_TYPE' }));
  r.forged = await forged();
  document.title = 'RESULT ' + JSON.stringify(r);
})();
)JS";

}  // namespace

TEST(WebViewHost, APageLoadedRightAfterTheViewIsMadeCountsAsLoaded)
{
    ASSERT_TRUE(run(BrowserEnvironment::instance().create()));
    FakeShell shell;
    WebViewHost host(shell);
    host.setHandlerServices(productionHandlerServices());
    QWidget window;
    window.resize(400, 300);
    window.show();
    QWebEngineView* view = host.createView(&window);
    ASSERT_NE(view, nullptr);
    bool blankStarted = false;
    QObject::connect(view->page(), &QWebEnginePage::loadingChanged, [&](const QWebEngineLoadingInfo& info) {
        if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus && info.url() == QUrl(QStringLiteral("about:blank")))
            blankStarted = true;
    });
    ASSERT_TRUE(spinUntil([&] { return blankStarted; }, 20000));

    // The boot asks for the page while the view's first load is still under way.
    SdkEntry entry;
    entry.id = QStringLiteral("page");
    entry.localPath = QStringLiteral("static-sdk-assets/page");
    host.loadSdk(entry);

    EXPECT_TRUE(spinUntil([&] { return host.pageLoaded(); }, 20000)) << "the page never counted as loaded";
    EXPECT_TRUE(shell.errors.isEmpty()) << shell.errors.join(u'|').toStdString();
}

TEST(WebViewHost, OnlyAPageOfAnOwnOriginReachesTheBridge)
{
    ASSERT_TRUE(run(BrowserEnvironment::instance().create()));
    FakeShell shell;
    WebViewHost host(shell);
    host.setHandlerServices(productionHandlerServices());
    QWidget window;
    window.resize(400, 300);
    window.show();
    QWebEngineView* view = host.createView(&window);
    ASSERT_NE(view, nullptr);
    // The bridge is wired once the first about:blank has loaded.
    bool blankLoaded = false;
    QObject::connect(view->page(), &QWebEnginePage::loadFinished, [&] { blankLoaded = true; });
    ASSERT_TRUE(spinUntil([&] { return blankLoaded; }, 20000));

    const QString own = resultOf(view->page(), QString::fromUtf8(kProbe), QStringLiteral("https://localhost/app/"));
    EXPECT_EQ(own.toStdString(),
              R"({"transport":"undefined","device":"answered \"desktop\"","forged":"answered \"desktop\""})");
    // A page of another origin in the main frame: the same script, and an own origin in every
    // field it can write, gets nothing.
    const QString foreign = resultOf(view->page(), QString::fromUtf8(kProbe), QStringLiteral("https://evil.example/"));
    EXPECT_EQ(foreign.toStdString(),
              R"({"transport":"undefined","device":"refused: shellHost is not available to this origin",)"
              R"("forged":"refused: shellHost is not available to this origin"})");
}

TEST(WebViewHost, ACallWithoutAChannelRejectsAfterTheBound)
{
    ASSERT_TRUE(run(BrowserEnvironment::instance().create()));
    // The page host alone, with no world holding a channel: the calls must still settle.
    QWebEnginePage page(BrowserEnvironment::instance().profile());
    QWebEngineScript script;
    script.setSourceCode(pageHostScriptSource());
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    page.scripts().insert(script);
    const QString result = resultOf(&page, QStringLiteral(R"JS(
const t0 = Date.now();
const settle = (p) => p.then(v => 'answered', e => [e.message, Date.now() - t0 >= 9500 && Date.now() - t0 < 15000]);
(async () => {
  const early = await settle(window.shellHost.callHandler('AppBridge', { action: 'GET_DEVICE_TYPE' }));
  const t1 = Date.now();
  const late = await window.shellHost.callHandler('AppBridge', {}).then(() => 'answered', e => Date.now() - t1 < 1000);
  document.title = 'RESULT ' + JSON.stringify([early, late]);
})();
)JS"), QStringLiteral("https://localhost/"), 30000);
    EXPECT_EQ(result.toStdString(), R"x([["shellHost: no connection to the shell (waited 10 s)",true],true])x");
}

int main(int argc, char** argv)
{
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    g_pageFolder = home.filePath(QStringLiteral("pages"));
    QDir().mkpath(g_pageFolder);
    QFile page(g_pageFolder + QStringLiteral("/index.html"));
    page.open(QIODevice::WriteOnly);
    page.write("<!doctype html><title>page</title><p>page</p>");
    page.close();
    WebViewHost::setLocalServer({
        [] { return std::optional<QString>(QStringLiteral("https://localhost")); },
        [](const QString&, const QString& file) {
            return std::optional<QString>(QUrl::fromLocalFile(g_pageFolder + u'/' + file).toString());
        },
    });
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
