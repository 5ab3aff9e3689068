// From the bus to the page: a push message delivered by a UnifiedPush distributor until its
// FCM_FOREGROUND_MESSAGE event runs in the page, and a notification click (the server's
// ActionInvoked signal) until LOCAL_NOTIFICATION_TAPPED runs in the page; beside a bridge round
// trip (GET_DEVICE_TYPE) measured by the same page in the same run. Medians in milliseconds.
//
//   XDG_DATA_HOME=$(mktemp -d) xvfb-run -a dbus-run-session --config-file=tests/fixtures/dbus/session.conf --
//       build/bench/bench_push_events [messages]
//
// The distributor is the tests' fixture, the notification server a minimal one in this
// process (it answers Notify and sends ActionInvoked when told), both on connections of their
// own. Times are taken on the wall clock on both sides (Chromium's performance.timeOrigin +
// now(), std::chrono::system_clock here): the page's clock is coarsened to 0.1 ms.
#include "common/settings.h"
#include "fixtures/push_distributor_fixture.h"
#include "fixtures/web_push_encryptor.h"
#include "services/app_variant.h"
#include "support/test_core.h"
#include "ui/browser_environment.h"
#include "ui/local_server.h"
#include "ui/web_view_host.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

using namespace appshell;
using namespace appshell::test;

namespace {

// Reads the wall clock rather than a steady clock, because its values are subtracted from the
// page's performance.timeOrigin + performance.now(), which is also wall-clock time in milliseconds
// since the epoch.
double nowMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Takes the vector by value so sorting leaves the caller's samples alone; gives -1 for no samples,
// and for an even count the mean of the two middle values, e.g. {4, 1, 3, 2} sorts to 1 2 3 4 and
// gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A shell with no window chrome: it always reports being on screen, has no app config, and only
// prints error views to stderr.
class NoShell : public WebViewShell {
public:
    bool onScreen() const override { return true; }
    void showError(const QString& message) override { std::fprintf(stderr, "error view: %s\n", qPrintable(message)); }
    void pageStarting() override {}
    void pageReady() override {}
    void setBackgroundColor(const QColor&) override {}
    std::optional<GlobalAppConfig> config() const override { return std::nullopt; }
};

// The smallest notification server: ids 1, 2, 3..., and a click when the bench says so.
class ClickableServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // Uses a named session-bus connection of its own, so the server's object and well-known name
    // sit apart from the connection the shell's notification client uses; ok is false if either
    // registration fails, e.g. when another process already owns the name.
    ClickableServer()
        : m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("bench-server")))
    {
        ok = m_bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                  QDBusConnection::ExportAllSlots)
             && m_bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }
    // Emits ActionInvoked for notification `id` with the "default" action key, which the shell
    // turns into LOCAL_NOTIFICATION_TAPPED.
    void click(uint id)
    {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                         QStringLiteral("org.freedesktop.Notifications"),
                                                         QStringLiteral("ActionInvoked"));
        signal << id << QStringLiteral("default");
        m_bus.send(signal);
    }
    bool ok = false;

public Q_SLOTS:
    QStringList GetCapabilities() { return {QStringLiteral("body"), QStringLiteral("actions")}; }
    // A nonzero replacesId keeps that id; otherwise ids count up from 1, so the page's first
    // notification gets 1, its second 2.
    uint Notify(const QString&, uint replacesId, const QString&, const QString&, const QString&, const QStringList&,
                const QVariantMap&, int)
    {
        return replacesId ? replacesId : ++m_next;
    }

private:
    QDBusConnection m_bus;
    uint m_next = 0;
};

// The page reports to C++ only through its title: "PUSH n" and "TAP n" after the nth arrival or
// tap, "SETUP {json}" once set up, "FAILED msg" on any error. It warms the bridge with 200 calls,
// times 500 more and takes the middle sorted one as the round-trip median, then shows COUNT
// notifications whose payloads "n1".."nCOUNT" key the tap times.
const char* kPage = R"JS(
const arrivals = {}, taps = {};
const now = () => performance.timeOrigin + performance.now();
window.SdkReceiveMessage = (m) => {
  const t = now();
  if (m.action === 'FCM_FOREGROUND_MESSAGE') { arrivals[m.payload.messageId] = t; document.title = 'PUSH ' + Object.keys(arrivals).length; }
  if (m.action === 'LOCAL_NOTIFICATION_TAPPED') { taps[m.payload.payload] = t; document.title = 'TAP ' + Object.keys(taps).length; }
};
window.addEventListener('shellHostReady', async () => {
  try {
    const c = (action, payload) => window.shellHost.callHandler('AppBridge', { action, payload });
    for (let i = 0; i < 200; i++) await c('GET_DEVICE_TYPE');
    const rt = [];
    for (let i = 0; i < 500; i++) { const t = performance.now(); await c('GET_DEVICE_TYPE'); rt.push(performance.now() - t); }
    rt.sort((a, b) => a - b);
    await c('INIT_FIREBASE_APP', { apiKey: 'k', appId: 'a', messagingSenderId: 's', projectId: 'bench' });
    await c('START_FCM_LISTENERS');
    const token = await c('GET_FCM_TOKEN');
    if (!token.success) throw new Error(token.error);
    const init = await c('INIT_LOCAL_NOTIFICATIONS', { defaultIcon: 'bell', channel: { id: 'b', name: 'B' } });
    if (!init.success) throw new Error(init.error);
    for (let i = 1; i <= COUNT; i++) {
      const r = await c('SHOW_LOCAL_NOTIFICATION', { id: i, iconResName: 'bell', title: 't', payload: 'n' + i });
      if (!r.success) throw new Error(r.error);
    }
    document.title = 'SETUP ' + JSON.stringify({ token: token.token, roundTripMedian: rt[rt.length >> 1] });
  } catch (e) { document.title = 'FAILED ' + e.message; }
});
)JS";

// Waits until the page's title starts with `prefix`; the title, or empty after 30 s.
QString waitTitle(QWebEnginePage* page, const QString& prefix)
{
    // The title may already match before the signal is connected, so it is checked first.
    if (page->title().startsWith(prefix))
        return page->title();
    QString got;
    QEventLoop loop;
    auto c = QObject::connect(page, &QWebEnginePage::titleChanged, &loop, [&](const QString& title) {
        // A FAILED title also ends the wait, so a page error does not have to sit out the full
        // timeout.
        if (title.startsWith(prefix) || title.startsWith(QLatin1String("FAILED"))) {
            got = title;
            loop.quit();
        }
    });
    // On timeout the loop quits with `got` still empty, which callers read as failure.
    QTimer::singleShot(30'000, &loop, &QEventLoop::quit);
    loop.exec();
    // Disconnects before returning, because the lambda refers to `got` and `loop`, which are
    // locals.
    QObject::disconnect(c);
    return got;
}

// The subscription's keys are base64url without padding.
QByteArray fromUrl64(const QString& text)
{
    return QByteArray::fromBase64(text.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

}  // namespace

int main(int argc, char** argv)
{
    // Qt WebEngine needs this attribute set before the application object is constructed.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // A non-numeric or non-positive argument makes atoi give 0 or less, raised to 1; without an
    // argument 200 messages are sent.
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    settings::applyApplicationIdentity();
    PushDistributorFixture distributor;
    ClickableServer server;
    // Either fixture fails to register when the bus already has the names, hence the hint to run
    // under a bus of its own.
    if (!distributor.ok() || !server.ok) {
        std::fprintf(stderr, "needs a session bus of its own (dbus-run-session)\n");
        return 1;
    }
    const LocalServer localServer {[] { return std::optional<QString>(QStringLiteral("https://localhost")); }, {}, {}};
    BrowserEnvironment browser;
    const AppVariant variant;
    NoShell shell;
    WebViewHost host(shell, {browser, localServer, variant});
    host.setHandlerServices(test::scratchRoot().handlerServices());
    bool created = false;
    // Spins the event loop until the browser environment reports success.
    browser.create().then([&](bool ok) { created = ok; });
    while (!created)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QWebEngineView* view = host.createView(nullptr);
    view->resize(400, 300);
    view->show();
    // COUNT is declared ahead of kPage so the page's notification loop can read it.
    const QString html = QStringLiteral("<!doctype html><html><body><script>const COUNT = ") + QString::number(count)
                         + QStringLiteral(";") + QString::fromUtf8(kPage) + QStringLiteral("</script></body></html>");
    view->setHtml(html, QUrl(QStringLiteral("https://localhost/")));
    QWebEnginePage* page = view->page();
    const QString setup = waitTitle(page, QStringLiteral("SETUP "));
    if (setup.isEmpty()) {
        std::fprintf(stderr, "page did not set up: %s\n", qPrintable(page->title()));
        return 1;
    }
    // mid(6) drops the "SETUP " prefix; the token is itself JSON text holding the push
    // subscription, whose keys feed the encryption.
    const QJsonObject info = QJsonDocument::fromJson(setup.mid(6).toUtf8()).object();
    const QJsonObject subscription =
        QJsonDocument::fromJson(info.value(QStringLiteral("token")).toString().toUtf8()).object();
    const QJsonObject keys = subscription.value(QStringLiteral("keys")).toObject();

    // Push: one message at a time, each encrypted beforehand (the application server's work).
    std::map<QString, double> sentAt;
    // Messages go one at a time, waiting for "PUSH i" before the next, so each latency is measured
    // alone; sentAt is taken after encryption, so encryption is not in the figure.
    for (int i = 1; i <= count; ++i) {
        const QString id = QStringLiteral("m") + QString::number(i);
        const QByteArray body =
            encryptWebPush(QByteArray("{\"messageId\":\"") + id.toUtf8() + "\",\"data\":{\"i\":\"1\"}}",
                           fromUrl64(keys.value(QStringLiteral("p256dh")).toString()),
                           fromUrl64(keys.value(QStringLiteral("auth")).toString()));
        sentAt[id] = nowMs();
        distributor.deliver(body);
        if (waitTitle(page, QStringLiteral("PUSH ") + QString::number(i)).isEmpty()) {
            std::fprintf(stderr, "push %d never reached the page\n", i);
            return 1;
        }
    }
    // Clicks: the server's ids are 1..count in the order the page showed them.
    std::map<QString, double> clickedAt;
    for (int i = 1; i <= count; ++i) {
        // The key "n" + i is the payload the page gave notification i, which is how its tap time
        // is looked up.
        clickedAt[QStringLiteral("n") + QString::number(i)] = nowMs();
        server.click(uint(i));
        if (waitTitle(page, QStringLiteral("TAP ") + QString::number(i)).isEmpty()) {
            std::fprintf(stderr, "tap %d never reached the page\n", i);
            return 1;
        }
    }
    QString times;
    QEventLoop loop;
    // All arrival and tap times are read back from the page in one call after the loops, so
    // collecting them costs nothing during timing.
    page->runJavaScript(QStringLiteral("JSON.stringify({arrivals, taps})"), [&](const QVariant& v) {
        times = v.toString();
        loop.quit();
    });
    loop.exec();
    const QJsonObject seen = QJsonDocument::fromJson(times.toUtf8()).object();
    std::vector<double> push, tap;
    // Each latency is the page's arrival time minus the send time under the same id; the map's
    // order does not matter for the median.
    for (const auto& [id, t0] : sentAt)
        push.push_back(seen.value(QStringLiteral("arrivals")).toObject().value(id).toDouble() - t0);
    for (const auto& [id, t0] : clickedAt)
        tap.push_back(seen.value(QStringLiteral("taps")).toObject().value(id).toDouble() - t0);
    std::printf("messages: %d each\n", count);
    std::printf("bridge round trip (GET_DEVICE_TYPE, sequential) median: %.3f ms\n",
                info.value(QStringLiteral("roundTripMedian")).toDouble());
    std::printf("push message on the bus -> FCM_FOREGROUND_MESSAGE in the page, median: %.3f ms\n", median(push));
    std::printf("notification click (ActionInvoked) -> LOCAL_NOTIFICATION_TAPPED in the page, median: %.3f ms\n",
                median(tap));
    return 0;
}

#include "bench_push_events.moc"
