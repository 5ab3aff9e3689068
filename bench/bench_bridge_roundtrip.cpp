// Bridge round trips from page JavaScript: sequential and 32-in-flight calls of GET_DEVICE_TYPE
// through window.shellHost (the shell's path), against a plain web channel that sends one
// message per call and one per answer (an invokable that answers through a signal).
#include "app/browser_environment.h"
#include "app/web_view_host.h"
#include "common/settings.h"

#include <QApplication>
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

const char* kPage = R"HTML(<!doctype html><html><body><script src="qrc:///qtwebchannel/qwebchannel.js"></script><script>
const MS = 2000;
async function seq(fn) {
  const t0 = performance.now(); let n = 0;
  while (performance.now() - t0 < MS) { await fn(); n++; }
  return n * 1000 / (performance.now() - t0);
}
async function par(fn, k) {
  const t0 = performance.now(); let n = 0;
  async function worker() { while (performance.now() - t0 < MS) { await fn(); n++; } }
  await Promise.all(Array.from({length: k}, worker));
  return n * 1000 / (performance.now() - t0);
}
async function run(plain) {
  const call = () => window.shellHost.callHandler('AppBridge', {action: 'GET_DEVICE_TYPE'});
  const v = await call();
  if (v !== 'desktop') throw new Error('unexpected answer ' + JSON.stringify(v));
  let nextId = 1; const waiting = new Map();
  plain.answer.connect((id, value) => { const r = waiting.get(id); waiting.delete(id); r(value); });
  const plainCall = () => new Promise(r => { const id = nextId++; waiting.set(id, r); plain.call(id, '{"action":"GET_DEVICE_TYPE"}'); });
  await seq(call); // warm-up
  const out = {
    shellSeq: await seq(call), shellPar32: await par(call, 32),
    plainSeq: await seq(plainCall), plainPar32: await par(plainCall, 32),
  };
  document.title = 'RESULT ' + JSON.stringify(out);
}
function start() {
  new QWebChannel(qt.webChannelTransport, ch => run(ch.objects.plain).catch(e => { document.title = 'FAILED ' + e; }));
}
console.log('shellHost present: ' + !!window.shellHost);
setTimeout(() => console.log('qt: ' + typeof qt + ' ' + (typeof qt !== 'undefined' && !!qt.webChannelTransport) + ' QWebChannel ' + typeof QWebChannel), 3000);
if (window.shellHost) window.addEventListener('shellHostReady', start, {once: true});
</script></body></html>)HTML";

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    settings::applyApplicationIdentity();
    BrowserEnvironment::instance().setPinSource([]() -> QCoro::Task<QString> { co_return QString(); });
    WebViewHost::setLocalServer({[] { return std::optional<QString>(QStringLiteral("https://localhost")); }, {}});
    NoShell shell;
    WebViewHost host(shell);
    bool created = false;
    BrowserEnvironment::instance().create().then([&](bool ok) { created = ok; });
    while (!created)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QWebEngineView* view = host.createView(nullptr);
    view->resize(400, 300);
    view->show();
    // The plain channel object joins the shell's own channel, so both paths share the page.
    auto* plain = new PlainBridge;
    view->page()->webChannel()->registerObject(QStringLiteral("plain"), plain);
    int code = 1;
    QObject::connect(view->page(), &QWebEnginePage::titleChanged, [&](const QString& title) {
        if (title.startsWith(QLatin1String("RESULT ")) || title.startsWith(QLatin1String("FAILED "))) {
            std::printf("%s\n", qPrintable(title));
            code = title.startsWith(QLatin1String("RESULT ")) ? 0 : 1;
            app.quit();
        }
    });
    QTimer::singleShot(500, [&] { view->setHtml(QString::fromUtf8(kPage), QUrl(QStringLiteral("https://localhost/"))); });
    QTimer::singleShot(60'000, [&] { std::printf("TIMEOUT\n"); app.quit(); });
    app.exec();
    return code;
}

#include "bench_bridge_roundtrip.moc"
