// Bridge round trips from page JavaScript: sequential and 32-in-flight calls of GET_DEVICE_TYPE
// through window.shellHost (the shell's path), against a plain web channel that sends one
// message per call and one per answer (an invokable that answers through a signal).
#include "common/settings.h"
#include "services/app_variant.h"
#include "support/test_core.h"
#include "ui/browser_environment.h"
#include "ui/local_server.h"
#include "ui/web_view_host.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <cstdio>

using namespace appshell;

namespace {

class NoShell : public WebViewShell {
public:
    bool onScreen() const override { return true; }
    void showError(const QString& message) override { std::fprintf(stderr, "error view: %s\n", qPrintable(message)); }
    void pageStarting() override {}
    void pageReady() override {}
    void setBackgroundColor(const QColor&) override {}
    std::optional<GlobalAppConfig> config() const override { return std::nullopt; }
};

// The baseline: one channel message per call, one per answer.
class PlainBridge : public QObject {
    Q_OBJECT
public:
    Q_INVOKABLE void call(int id, const QString&) { Q_EMIT answer(id, QStringLiteral("desktop")); }
Q_SIGNALS:
    void answer(int id, const QString& value);
};

const char* kCommon = R"JS(
const MS = 2000;
async function seq(fn) {
  const t0 = performance.now(); let n = 0;
  while (performance.now() - t0 < MS) { await fn(); n++; }
  return Math.round(n * 1000 / (performance.now() - t0));
}
async function par(fn, k) {
  const t0 = performance.now(); let n = 0;
  async function worker() { while (performance.now() - t0 < MS) { await fn(); n++; } }
  await Promise.all(Array.from({length: k}, worker));
  return Math.round(n * 1000 / (performance.now() - t0));
}
async function measure(call) {
  const v = await call();
  if (v !== 'desktop') throw new Error('unexpected answer ' + JSON.stringify(v));
  await seq(call); // warm-up
  return { sequential: await seq(call), inFlight32: await par(call, 32) };
}
function report(p) { p.then(r => { document.title = 'RESULT ' + JSON.stringify(r); }, e => { document.title = 'FAILED ' + e; }); }
)JS";

// The shell's path: window.shellHost -> "AppBridge" -> the dispatcher.
const char* kShellPage = R"JS(
window.addEventListener('shellHostReady', () =>
  report(measure(() => window.shellHost.callHandler('AppBridge', {action: 'GET_DEVICE_TYPE'}))), {once: true});
)JS";

// The baseline: qwebchannel.js on its own, answers through a signal.
const char* kPlainPage = R"JS(
new QWebChannel(qt.webChannelTransport, ch => {
  const plain = ch.objects.plain; let nextId = 1; const waiting = new Map();
  plain.answer.connect((id, value) => { const r = waiting.get(id); waiting.delete(id); r(value); });
  report(measure(() => new Promise(r => { const id = nextId++; waiting.set(id, r); plain.call(id, '{"action":"GET_DEVICE_TYPE"}'); })));
});
)JS";

QString page(const char* body, bool withChannelJs)
{
    return QStringLiteral("<!doctype html><html><body>")
           + (withChannelJs ? QStringLiteral("<script src=\"qrc:///qtwebchannel/qwebchannel.js\"></script>")
                            : QString())
           + QStringLiteral("<script>") + QString::fromUtf8(kCommon) + QString::fromUtf8(body)
           + QStringLiteral("</script></body></html>");
}

// Loads `html` in `view` and waits for the page's result line.
QString runPage(QWebEngineView* view, const QString& html)
{
    QString result;
    QEventLoop loop;
    QObject::connect(view->page(), &QWebEnginePage::titleChanged, &loop, [&](const QString& title) {
        if (title.startsWith(QLatin1String("RESULT ")) || title.startsWith(QLatin1String("FAILED "))) {
            result = title;
            loop.quit();
        }
    });
    QTimer::singleShot(60'000, &loop, [&] {
        result = QStringLiteral("FAILED timeout");
        loop.quit();
    });
    view->setHtml(html, QUrl(QStringLiteral("https://localhost/")));
    loop.exec();
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    settings::applyApplicationIdentity();
    const LocalServer localServer {[] { return std::optional<QString>(QStringLiteral("https://localhost")); }, {}, {}};
    BrowserEnvironment browser;
    const AppVariant variant;
    NoShell shell;
    WebViewHost host(shell, {browser, localServer, variant});
    host.setHandlerServices(test::scratchRoot().handlerServices());
    bool created = false;
    browser.create().then([&](bool ok) { created = ok; });
    while (!created)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QWebEngineView* view = host.createView(nullptr);
    view->resize(400, 300);
    view->show();
    const QString shellResult = runPage(view, page(kShellPage, false));
    std::printf("shellHost (AppBridge, GET_DEVICE_TYPE): %s\n", qPrintable(shellResult));
    host.destroyView();

    QWebEngineView plainView;
    auto* plainPage = new QWebEnginePage(browser.profile(), &plainView);
    plainView.setPage(plainPage);
    QWebChannel channel;
    PlainBridge plain;
    channel.registerObject(QStringLiteral("plain"), &plain);
    plainPage->setWebChannel(&channel);
    plainView.resize(400, 300);
    plainView.show();
    const QString baseline = runPage(&plainView, page(kPlainPage, true));
    std::printf("plain web channel (message per call and per answer): %s\n", qPrintable(baseline));
    return shellResult.startsWith(QLatin1String("RESULT ")) && baseline.startsWith(QLatin1String("RESULT ")) ? 0 : 1;
}

#include "bench_bridge_roundtrip.moc"
