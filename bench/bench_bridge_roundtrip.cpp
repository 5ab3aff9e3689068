// Bridge round trips from page JavaScript: sequential and 32-in-flight calls of GET_DEVICE_TYPE
// through window.shellHost (the shell's path), against a plain web channel that sends one
// message per call and one per answer (an invokable that answers through a signal).
//
// Where the time of one call goes, step by step (each step adds one piece of the shell's path):
//   bare        the measuring loop alone;
//   oneworld    page_host.js with a stand-in for host_world.js in the page's own world that
//               answers at once: no message leaves the renderer;
//   worlds      the same with the stand-in in the shell's world: the two worlds' DOM events;
//   floor       the cheapest web channel round trip, nothing of the shell's: an invokable whose
//               return value is the answer (one message each way);
//   floorworld  the floor with its channel and the measuring loop in the shell's world;
//   floorhop    page_host.js, the DOM events and the floor's channel in the shell's world;
//   trivial     the shell's scripts and HostChannel with a handler that answers at once;
//   shell       the real web view host: the bridge keeper and the dispatcher as well.
// --ab ROUNDS STEP,STEP,...  runs the steps in turns of a quarter second (sequential calls) in one
//                            process, so that the load of the machine falls on all alike; the last
//                            step is the reference. The first round warms up.
//   altworlds, althop  worlds and floorhop with page_host.js read from $PAGE_HOST_JS, to try a
//               change to it against the built-in one.
// --trace [STEP]  the default pages, then worlds, floor, floorhop and trivial measured as they are,
//               each in a view of its own; with STEP only that one ("shell" and "plain" name the
//               default pages), for a profiler. SEQ_ONLY=1 measures sequential calls only,
//               SEQ_COUNT=N makes each sequential run N calls instead of 2 s.
#include "app/host_channel.h"
#include "common/settings.h"
#include "services/app_variant.h"
#include "support/test_core.h"
#include "ui/browser_environment.h"
#include "ui/local_server.h"
#include "ui/shell_host_scripts.h"
#include "ui/web_view_host.h"

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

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

// The floor: the answer travels in the invoke's own response.
class FloorBridge : public QObject {
    Q_OBJECT
public:
    Q_INVOKABLE QString call(const QString&) { return QStringLiteral("desktop"); }
    // A batch as page_host.js sends it, answered "desktop" for each call, with Qt's own JSON.
    Q_INVOKABLE QString batch(const QString& text)
    {
        QJsonArray answers;
        for (const QJsonValue& entry : QJsonDocument::fromJson(text.toUtf8()).array())
            answers.append(QJsonArray {entry.toArray().at(0), 1, QStringLiteral("desktop")});
        return QString::fromUtf8(QJsonDocument(answers).toJson(QJsonDocument::Compact));
    }
};

const char* kCommon = R"JS(
const MS = 2000;
async function seq(fn) {
  const t0 = performance.now(); let n = 0;
  while (window.SEQ_COUNT ? n < window.SEQ_COUNT : performance.now() - t0 < MS) { await fn(); n++; }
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
  const sequential = await seq(call);
  return { sequential, inFlight32: window.SEQ_ONLY ? 0 : await par(call, 32) };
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

// The floor: qwebchannel.js on its own, answers in the invoke's response.
const char* kFloorPage = R"JS(
new QWebChannel(qt.webChannelTransport, ch => {
  const floor = ch.objects.floor;
  report(measure(() => new Promise(r => floor.call('{"action":"GET_DEVICE_TYPE"}', r))));
});
)JS";

// In the shell's world instead of host_world.js: the floor's channel, no HostChannel.
const char* kFloorHopWorld = R"JS(
new QWebChannel(qt.webChannelTransport, ch => {
  const floor = ch.objects.floor;
  const answer = text => window.dispatchEvent(new CustomEvent('__shellHost:answer', { detail: text }));
  window.addEventListener('__shellHost:call', e => floor.batch(e.detail, answer));
  window.addEventListener('__shellHost:hello', () => window.dispatchEvent(new CustomEvent('__shellHost:ready')));
  window.dispatchEvent(new CustomEvent('__shellHost:ready'));
});
)JS";

// In the shell's world instead of host_world.js: answers each call at once, no web channel.
const char* kEchoWorld = R"JS(
(function () {
  window.addEventListener('__shellHost:call', e => {
    const list = JSON.parse(e.detail);
    const answers = list.map(c => [c[0], 1, 'desktop']);
    window.dispatchEvent(new CustomEvent('__shellHost:answer', { detail: JSON.stringify(answers) }));
  });
  // Ready a task later, as a real channel would be: the page's own script listens by then.
  const ready = () => window.dispatchEvent(new CustomEvent('__shellHost:ready'));
  window.addEventListener('__shellHost:hello', () => setTimeout(ready, 0));
  setTimeout(ready, 0);
})();
)JS";

QString page(const char* body, bool withChannelJs)
{
    return QStringLiteral("<!doctype html><html><body>")
           + (withChannelJs ? QStringLiteral("<script src=\"qrc:///qtwebchannel/qwebchannel.js\"></script>")
                            : QString())
           + QStringLiteral("<script>")
           + (qEnvironmentVariableIsSet("SEQ_ONLY") ? QStringLiteral("window.SEQ_ONLY = true; window.SEQ_COUNT = %1;")
                                                          .arg(qEnvironmentVariableIntValue("SEQ_COUNT"))
                                                    : QString())
           + QString::fromUtf8(kCommon) + QString::fromUtf8(body) + QStringLiteral("</script></body></html>");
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

// A view of its own for one step of the trace; `prepare` sets up its page before the load.
QString runStep(QWebEngineProfile* profile, const char* body, bool withChannelJs,
                const std::function<void(QWebEnginePage*)>& prepare)
{
    QWebEngineView view;
    auto* page = new QWebEnginePage(profile, &view);
    view.setPage(page);
    prepare(page);
    view.resize(400, 300);
    view.show();
    return runPage(&view, ::page(body, withChannelJs));
}

// --ab: the shell's path and the floor in turns of a quarter second in one process, so that the
// load of the machine falls on both alike.
const char* kSegments = R"JS(
let segments = 0;
function segmentsOf(call) {
  window.segment = async ms => {
    const t0 = performance.now(); let n = 0;
    while (performance.now() - t0 < ms) { await call(); n++; }
    document.title = 'SEG ' + (++segments) + ' ' + n + ' ' + (performance.now() - t0);
  };
  document.title = 'READY';
}
)JS";
const char* kShellSegments = R"JS(
window.addEventListener('shellHostReady', () =>
  segmentsOf(() => window.shellHost.callHandler('AppBridge', {action: 'GET_DEVICE_TYPE'})), {once: true});
)JS";
// The measuring loop alone: an answer that is there at once.
const char* kBareSegments = R"JS(
segmentsOf(() => Promise.resolve('desktop'));
)JS";
const char* kFloorSegments = R"JS(
new QWebChannel(qt.webChannelTransport, ch => {
  const floor = ch.objects.floor;
  segmentsOf(() => new Promise(r => floor.call('{"action":"GET_DEVICE_TYPE"}', r)));
});
)JS";

// Waits for the page's title to start with `prefix` and answers it.
QString awaitTitle(QWebEnginePage* page, const QString& prefix, const std::function<void()>& start)
{
    QString result;
    QEventLoop loop;
    const auto connection = QObject::connect(page, &QWebEnginePage::titleChanged, &loop, [&](const QString& title) {
        if (title.startsWith(prefix)) {
            result = title;
            loop.quit();
        }
    });
    QTimer::singleShot(60'000, &loop, &QEventLoop::quit);
    start();
    loop.exec();
    QObject::disconnect(connection);
    return result;
}

// One step of the trace set up in `page` before its load ("floor", "floorhop", "trivial", "worlds");
// what the page needs lives as the page's children.
void prepareStep(const QString& step, QWebEnginePage* page)
{
    // A script in the page's own world from its first moment, as page_host.js is injected.
    const auto pageWorld = [page](const QString& source) {
        QWebEngineScript script;
        script.setSourceCode(source);
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::MainWorld);
        page->scripts().insert(script);
    };
    const auto pageHost = [&pageWorld] { pageWorld(pageHostScriptSource()); };
    // page_host.js from $PAGE_HOST_JS instead of the built-in one, for trying changes.
    const auto altPageHost = [&pageWorld] {
        QFile alt(qEnvironmentVariable("PAGE_HOST_JS"));
        alt.open(QIODevice::ReadOnly);
        pageWorld(QString::fromUtf8(alt.readAll()));
    };
    const auto hostWorld = [page](const QString& source, bool withChannelJs) {
        QFile channelJs(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
        channelJs.open(QIODevice::ReadOnly);
        QWebEngineScript script;
        script.setSourceCode((withChannelJs ? QString::fromUtf8(channelJs.readAll()) : QString()) + source);
        script.setInjectionPoint(withChannelJs ? QWebEngineScript::DocumentReady : QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::ApplicationWorld);
        page->scripts().insert(script);
    };
    const auto floorChannel = [page](quint32 world) {
        auto* channel = new QWebChannel(page);
        channel->registerObject(QStringLiteral("floor"), new FloorBridge);
        page->setWebChannel(channel, world);
    };
    if (step == QLatin1String("floor")) {
        floorChannel(QWebEngineScript::MainWorld);
    } else if (step == QLatin1String("floorhop")) {
        pageHost();
        floorChannel(QWebEngineScript::ApplicationWorld);
        hostWorld(QString::fromUtf8(kFloorHopWorld), true);
    } else if (step == QLatin1String("worlds")) {
        pageHost();
        hostWorld(QString::fromUtf8(kEchoWorld), false);
    } else if (step == QLatin1String("floorworld")) {
        // The floor with its channel and the measuring script in the shell's world.
        floorChannel(QWebEngineScript::ApplicationWorld);
        hostWorld(QString::fromUtf8(kSegments) + QString::fromUtf8(kFloorSegments), true);
    } else if (step == QLatin1String("oneworld")) {
        // The same, with the stand-in in the page's own world: what crossing the worlds costs.
        pageHost();
        pageWorld(QString::fromUtf8(kEchoWorld));
    } else if (step == QLatin1String("althop")) {
        // floorhop with page_host.js from $PAGE_HOST_JS.
        altPageHost();
        floorChannel(QWebEngineScript::ApplicationWorld);
        hostWorld(QString::fromUtf8(kFloorHopWorld), true);
    } else if (step == QLatin1String("altworlds")) {
        altPageHost();
        hostWorld(QString::fromUtf8(kEchoWorld), false);
    } else if (step == QLatin1String("trivial")) {
        auto* channel = new HostChannel(page);
        channel->setCallGate([] { return true; });
        channel->setHandler(QStringLiteral("AppBridge"), [](Json) -> QCoro::Task<Json> { co_return Json("desktop"); });
        attachShellHost(page, channel);
    }
}

// --trace: the steps one after the other, each in a view of its own, measured as the default pages are.
void trace(QWebEngineProfile* profile, const std::function<bool(const char*)>& runs)
{
    for (const char* step : {"worlds", "floor", "floorhop", "trivial"}) {
        if (!runs(step))
            continue;
        const bool floor = std::strcmp(step, "floor") == 0;
        const QString result = runStep(profile, floor ? kFloorPage : kShellPage, floor,
                                       [step](QWebEnginePage* page) { prepareStep(QString::fromLatin1(step), page); });
        std::printf("trace: %s: %s\n", step, qPrintable(result));
    }
}

// --ab ROUNDS STEP,STEP,...: the steps ("shell" is the real web view host) in turns of a quarter
// second, sequential calls, in one process, so that the load of the machine falls on all alike.
void ab(QWebEngineView* shellView, QWebEngineProfile* profile, int rounds, const QStringList& steps)
{
    struct Side {
        QString name;
        QWebEnginePage* page = nullptr;
        quint32 world = QWebEngineScript::MainWorld;
        std::unique_ptr<QWebEngineView> view;
        double calls = 0;
        double ms = 0;
    };
    std::vector<Side> sides;
    for (const QString& step : steps) {
        Side side {step};
        if (step == QLatin1String("shell")) {
            side.page = shellView->page();
        } else {
            side.view = std::make_unique<QWebEngineView>();
            side.page = new QWebEnginePage(profile, side.view.get());
            side.view->setPage(side.page);
            prepareStep(step, side.page);
            side.view->resize(400, 300);
            side.view->show();
        }
        const bool floor = step == QLatin1String("floor");
        const bool inHostWorld = step == QLatin1String("floorworld");
        const QString html =
            QStringLiteral("<!doctype html><html><body>")
            + (floor ? QStringLiteral("<script src=\"qrc:///qtwebchannel/qwebchannel.js\"></script>") : QString())
            + (inHostWorld ? QString()
                           : QStringLiteral("<script>") + QString::fromUtf8(kSegments)
                                 + QString::fromUtf8(floor                           ? kFloorSegments
                                                     : step == QLatin1String("bare") ? kBareSegments
                                                                                     : kShellSegments)
                                 + QStringLiteral("</script>"))
            + QStringLiteral("</body></html>");
        if (awaitTitle(side.page, QStringLiteral("READY"), [&] {
                side.page->setHtml(html, QUrl(QStringLiteral("https://localhost/")));
            }).isEmpty())
            std::printf("FAILED %s did not load\n", qPrintable(step));
        if (inHostWorld)
            side.world = QWebEngineScript::ApplicationWorld;
        sides.push_back(std::move(side));
    }
    for (int round = 0; round < rounds; ++round) {
        for (size_t k = 0; k < sides.size(); ++k) {
            Side& side = sides[round % 2 == 0 ? k : sides.size() - 1 - k];
            const QStringList seg = awaitTitle(side.page, QStringLiteral("SEG "), [&] {
                                        side.page->runJavaScript(QStringLiteral("segment(250)"), side.world);
                                    }).split(QLatin1Char(' '));
            if (seg.size() == 4 && round > 0) {  // the first round warms up
                side.calls += seg[2].toDouble();
                side.ms += seg[3].toDouble();
            }
        }
    }
    const double floorRate = sides.back().calls * 1000 / sides.back().ms;
    for (const Side& side : sides) {
        const double rate = side.calls * 1000 / side.ms;
        std::printf("ab: %-9s %6.0f calls/s  %6.1f us/call  %.2f of %s\n", qPrintable(side.name), rate, 1e6 / rate,
                    rate / floorRate, qPrintable(sides.back().name));
    }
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
    if (argc > 1 && std::strcmp(argv[1], "--ab") == 0) {
        ab(view, browser.profile(), argc > 2 ? std::atoi(argv[2]) : 20,
           (argc > 3 ? QString::fromLocal8Bit(argv[3]) : QStringLiteral("shell,floor")).split(QLatin1Char(',')));
        host.destroyView();
        return 0;
    }
    // --trace STEP runs one step alone (shell, plain, worlds, floor, trivial), for a profiler.
    const QString only = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    const auto runs = [&](const char* step) { return only.isEmpty() || only == QLatin1String(step); };
    const QString shellResult = runs("shell") ? runPage(view, page(kShellPage, false)) : QStringLiteral("RESULT {}");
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
    const QString baseline = runs("plain") ? runPage(&plainView, page(kPlainPage, true)) : QStringLiteral("RESULT {}");
    std::printf("plain web channel (message per call and per answer): %s\n", qPrintable(baseline));
    if (argc > 1 && std::strcmp(argv[1], "--trace") == 0)
        trace(browser.profile(), runs);
    return shellResult.startsWith(QLatin1String("RESULT ")) && baseline.startsWith(QLatin1String("RESULT ")) ? 0 : 1;
}

#include "bench_bridge_roundtrip.moc"
