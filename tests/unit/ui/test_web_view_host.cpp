// The main web view in a real browser (under Xvfb): the page that the boot loads while the view
// is still on its first about:blank must count as loaded, or its READY timer never starts; only
// a page of an own origin reaches the bridge, whatever a page writes; no call waits for ever; a
// view's bridge ends with the view and its last call, and pushes only into its own page.
#include "app/shell_boot.h"
#include "bridge/app_bridge.h"
#include "common/errors.h"
#include "platform/method_channels.h"
#include "services/app_variant.h"
#include "services/push_notif.h"
#include "support/test_core.h"
#include "support/test_support.h"
#include "ui/browser_environment.h"
#include "ui/local_server.h"
#include "ui/page_script.h"
#include "ui/shell_host_scripts.h"
#include "ui/web_view_host.h"

#include <QApplication>
#include <QCoro/QCoroFuture>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPointer>
#include <QPromise>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <QWidget>
#include <csignal>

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
BrowserEnvironment* g_browser = nullptr;
LocalServer g_server;
AppVariant g_variant;

WebViewHost::Collaborators collaborators() { return {*g_browser, g_server, g_variant}; }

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

// The value of `expression` in the page's main world; invalid when the page gives none in time.
QVariant evaluate(QWebEnginePage* page, const QString& expression)
{
    auto value = std::make_shared<std::optional<QVariant>>();
    page->runJavaScript(expression, QWebEngineScript::MainWorld, [value](const QVariant& v) { *value = v; });
    spinUntil([&] { return value->has_value(); }, 10000);
    return value->value_or(QVariant());
}

// Makes the host's view and waits for its bridge, which comes once the first about:blank has
// loaded.
QWebEngineView* openView(WebViewHost& host, QWidget& window)
{
    const AppBridge* before = host.bridge();
    QWebEngineView* view = host.createView(&window);
    if (view && !spinUntil([&] { return host.bridge() != nullptr && host.bridge() != before; }, 20000))
        return nullptr;
    return view;
}

// A page of the app that keeps what the shell pushes in `window.got` and starts the push
// listeners; `holdCall` also leaves a call in flight (the window channel's answer).
QString showListeningPage(QWebEngineView* view, bool holdCall)
{
    const QString script = QStringLiteral(R"JS(
window.got = [];
window.SdkReceiveMessage = (m) => window.got.push(m.action + ' ' + JSON.stringify(m.payload));
(async () => {
  const started = await window.shellHost.callHandler('AppBridge', { action: 'START_FCM_LISTENERS' });
  if (%1)
    window.shellHost.callHandler('AppBridge', { action: 'SET_FULLSCREEN', payload: { enabled: true } });
  document.title = 'RESULT ' + JSON.stringify(started);
})();
)JS")
                               .arg(holdCall ? QStringLiteral("true") : QStringLiteral("false"));
    return resultOf(view->page(), script, QStringLiteral("https://localhost/app/"));
}

// Two push messages, then what the page got once the second has arrived (and a little longer,
// for any copy still on its way).
QStringList pushTwoMessages(PushNotif& push, QWebEnginePage* page)
{
    Q_EMIT push.foregroundMessage(Json {{"n", 1}});
    Q_EMIT push.foregroundMessage(Json {{"n", 2}});
    const auto got = [page] { return evaluate(page, QStringLiteral("window.got")).toStringList(); };
    spinUntil([&] { return got().contains(QStringLiteral(R"(FCM_FOREGROUND_MESSAGE {"n":2})")); }, 10000);
    spinUntil([] { return false; }, 500);
    return got();
}

// Whether `bridge` has been freed; deferred deletions run meanwhile.
bool freed(const QPointer<AppBridge>& bridge, int timeoutMs)
{
    return spinUntil(
        [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return bridge.isNull();
        },
        timeoutMs);
}

const QStringList kBothMessagesOnce {QStringLiteral(R"(FCM_FOREGROUND_MESSAGE {"n":1})"),
                                     QStringLiteral(R"(FCM_FOREGROUND_MESSAGE {"n":2})")};

// The window channel's native side, answering only when the test lets it.
QCoro::Task<Json> answerWhen(QFuture<void> release)
{
    co_await release;
    co_return true;
}

QCoro::Task<> settleInto(QCoro::Task<> task, std::shared_ptr<QString> outcome)
{
    try {
        co_await std::move(task);
        *outcome = QStringLiteral("ran");
    } catch (...) {
        *outcome = errorTextQ(std::current_exception());
    }
}

// "ran" or the error's text once `task` has ended; empty when it has not ended within `timeoutMs`.
QString outcomeOf(QCoro::Task<> task, int timeoutMs)
{
    auto outcome = std::make_shared<QString>();
    auto settling = std::make_shared<QCoro::Task<>>(settleInto(std::move(task), outcome));
    spinUntil([&] { return !outcome->isEmpty(); }, timeoutMs);
    if (outcome->isEmpty())
        new std::shared_ptr<QCoro::Task<>>(settling);  // still suspended: left to the process's end
    return *outcome;
}
}  // namespace

TEST(WebViewHost, APageLoadedRightAfterTheViewIsMadeCountsAsLoaded)
{
    ASSERT_TRUE(run(g_browser->create()));
    FakeShell shell;
    WebViewHost host(shell, collaborators());
    host.setHandlerServices(test::scratchRoot().handlerServices());
    QWidget window;
    window.resize(400, 300);
    window.show();
    QWebEngineView* view = host.createView(&window);
    ASSERT_NE(view, nullptr);
    bool blankStarted = false;
    QObject::connect(view->page(), &QWebEnginePage::loadingChanged, [&](const QWebEngineLoadingInfo& info) {
        if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus
            && info.url() == QUrl(QStringLiteral("about:blank")))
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
    ASSERT_TRUE(run(g_browser->create()));
    FakeShell shell;
    WebViewHost host(shell, collaborators());
    host.setHandlerServices(test::scratchRoot().handlerServices());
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
    ASSERT_TRUE(run(g_browser->create()));
    // The page host alone, with no world holding a channel: the calls must still settle.
    QWebEnginePage page(g_browser->profile());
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
)JS"),
                                    QStringLiteral("https://localhost/"), 30000);
    EXPECT_EQ(result.toStdString(), R"x([["shellHost: no connection to the shell (waited 10 s)",true],true])x");
}

// The error view removes the view; "Try Again" boots into a new one. The page of the new view
// starts its push listeners again, as every page does.
TEST(WebViewHost, AfterTryAgainAPushReachesThePageOnceAndTheOldBridgeIsFreed)
{
    ASSERT_TRUE(run(g_browser->create()));
    FakeShell shell;
    WebViewHost host(shell, collaborators());
    HandlerServices services = test::scratchRoot().handlerServices();
    host.setHandlerServices(services);
    QWidget window;
    window.resize(400, 300);
    window.show();
    QWebEngineView* view = openView(host, window);
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(showListeningPage(view, false).toStdString(), R"({"success":true})");
    const QPointer<AppBridge> first = host.bridge();

    host.destroyView();             // the error view
    view = openView(host, window);  // Try Again
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(showListeningPage(view, false).toStdString(), R"({"success":true})");

    EXPECT_EQ(pushTwoMessages(services.push, view->page()), kBothMessagesOnce);
    EXPECT_TRUE(freed(first, 5000)) << "the first view's bridge is still alive";
    EXPECT_NE(host.bridge(), nullptr);
}

// A view whose page has made a window call that waits until `release` finishes.
struct HeldCall {
    FakeShell shell;
    WebViewHost host {shell, collaborators()};
    HandlerServices services = test::scratchRoot().handlerServices();
    QPromise<void> release;
    bool called = false;
    QWidget window;
    QWebEngineView* view = nullptr;

    void open()
    {
        ASSERT_TRUE(run(g_browser->create()));
        host.setHandlerServices(services);
        release.start();
        services.channels.setHandler(kWindowChannel, [this, future = release.future()](std::string, Json) {
            called = true;
            return answerWhen(future);
        });
        window.resize(400, 300);
        window.show();
        view = openView(host, window);
        ASSERT_NE(view, nullptr);
        ASSERT_EQ(showListeningPage(view, true).toStdString(), R"({"success":true})");
        ASSERT_TRUE(spinUntil([&] { return called; }, 10000)) << "the call to hold never came";
    }
    ~HeldCall() { services.channels.setHandler(kWindowChannel, {}); }
};

TEST(WebViewHost, ARetiredBridgeLivesUntilItsLastCallEndsAndPushesNothingMeanwhile)
{
    HeldCall held;
    ASSERT_NO_FATAL_FAILURE(held.open());
    auto& [shell, host, services, release, called, window, view] = held;
    const QPointer<AppBridge> first = host.bridge();

    host.destroyView();
    view = openView(host, window);
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(showListeningPage(view, false).toStdString(), R"({"success":true})");
    // The first page's call still runs on its bridge: the bridge stays, but is out of the page.
    EXPECT_FALSE(freed(first, 300)) << "a bridge was freed under a call in flight";
    EXPECT_EQ(pushTwoMessages(services.push, view->page()), kBothMessagesOnce);

    release.finish();
    EXPECT_TRUE(freed(first, 5000)) << "the bridge outlived its last call";
}

// The page's renderer is killed while a call waits: the error view is asked for, the call ends
// at once with a failure instead of waiting for its work, and the bridge stays until that work
// has ended.
TEST(WebViewHost, TheEndOfThePagesProcessEndsItsCallsAndShowsTheErrorView)
{
    HeldCall held;
    ASSERT_NO_FATAL_FAILURE(held.open());
    auto& [shell, host, services, release, called, window, view] = held;
    const QPointer<AppBridge> bridge = host.bridge();
    const qint64 renderer = view->page()->renderProcessPid();
    ASSERT_GT(renderer, 0);

    test::LogCapture log;
    ::kill(pid_t(renderer), SIGKILL);
    ASSERT_TRUE(spinUntil([&] { return !shell.errors.isEmpty(); }, 10000)) << "no error view";
    EXPECT_EQ(shell.errors, QStringList {ShellBoot::kRestartMessage});
    EXPECT_TRUE(log.containsBody(QStringLiteral("AppShell [ERR] The page's renderer process was killed (exit code 9)")))
        << log.bodies().join(u'\n').toStdString();
    EXPECT_TRUE(
        log.containsBody(QStringLiteral("AppShell [WRN] Call in flight ended with the page's process: SET_FULLSCREEN")))
        << log.bodies().join(u'\n').toStdString();
    // The handler's work still runs: its bridge is retired but not freed.
    host.destroyView();
    EXPECT_TRUE(bridge && bridge->retired());
    EXPECT_FALSE(freed(bridge, 300)) << "a bridge was freed under the work of a call";
    release.finish();
    EXPECT_TRUE(freed(bridge, 5000)) << "the bridge outlived the work of its last call";
}

// A push awaits its script; the wait ends however the page fares: the script runs, the page is
// busy beyond the limit, or the page goes away.
TEST(WebViewHost, AScriptRunInThePageEndsWhateverThePageDoes)
{
    ASSERT_TRUE(run(g_browser->create()));
    auto* page = new QWebEnginePage(g_browser->profile());
    ASSERT_EQ(resultOf(page, QStringLiteral("document.title = 'RESULT up';"), QStringLiteral("https://localhost/")),
              QStringLiteral("up"));
    EXPECT_EQ(outcomeOf(runPageScript(page, QStringLiteral("window.x = 1;")), 10000), QStringLiteral("ran"));

    // The renderer is busy for 3 s: the push gives up after its own limit.
    page->runJavaScript(QStringLiteral("const t = Date.now(); while (Date.now() - t < 3000) {}"));
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(outcomeOf(runPageScript(page, QStringLiteral("window.x = 2;"), std::chrono::milliseconds(500)), 10000),
              QStringLiteral("The page did not run the script within 500 ms"));
    EXPECT_LT(clock.elapsed(), 2500);

    // The page goes while a push waits for it.
    QCoro::Task<> waiting = runPageScript(page, QStringLiteral("window.x = 3;"));
    delete page;
    const QString gone = outcomeOf(std::move(waiting), 10000);
    // Qt answers a going page's pending scripts on its way out, without a value: the wait ends
    // either by that answer or by the page's end, but it ends.
    EXPECT_TRUE(gone == QStringLiteral("ran") || gone == QStringLiteral("The web view went away before the script ran"))
        << gone.toStdString();
    EXPECT_EQ(outcomeOf(runPageScript(QPointer<QWebEnginePage>(), QStringLiteral("1")), 1000),
              QStringLiteral("The web view is gone"));
}

// An app link reaches every page that has a bridge, READY or not: a page that is still starting
// must not miss a link the user followed meanwhile.
TEST(WebViewHost, AnAppLinkReachesAPageThatHasNotSentReady)
{
    ASSERT_TRUE(run(g_browser->create()));
    FakeShell shell;
    WebViewHost host(shell, collaborators());
    host.setHandlerServices(test::scratchRoot().handlerServices());
    QWidget window;
    window.resize(400, 300);
    window.show();
    QWebEngineView* view = openView(host, window);
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(resultOf(view->page(), QStringLiteral(R"JS(
window.got = [];
window.SdkReceiveMessage = (m) => window.got.push(m.action + ' ' + JSON.stringify(m.payload));
document.title = 'RESULT up';
)JS"),
                       QStringLiteral("https://localhost/app/")),
              QStringLiteral("up"));
    ASSERT_FALSE(host.readyReceived());

    host.deliverAppLink(QStringLiteral("appshell://open/item?id=7"));
    const QStringList expected {QStringLiteral(R"(APP_LINK_RECEIVED {"url":"appshell://open/item?id=7"})")};
    EXPECT_TRUE(spinUntil(
        [&] { return evaluate(view->page(), QStringLiteral("window.got")).toStringList() == expected; }, 10000))
        << evaluate(view->page(), QStringLiteral("JSON.stringify(window.got)")).toString().toStdString();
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
    g_server = LocalServer {
        [] { return std::optional<QString>(QStringLiteral("https://localhost")); },
        [](const QString&, const QString& file) {
            return std::optional<QString>(QUrl::fromLocalFile(g_pageFolder + u'/' + file).toString());
        },
    };
    BrowserEnvironment browser;
    g_browser = &browser;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
