// The payment screen (on the payment layers' own profile) against a bare web view (on the app's
// profile), in one running process:
//   xvfb-run -a build/bench/bench_payment_screen [rounds]
// 1. Time from OPEN_WEBVIEW's call into the payment stack (PaymentScreens::open) until the
//    gateway page has loaded, against a plain QWebEngineView on the same profile loading the same
//    page, alternating, `rounds` of each (default 15): medians and their ratio.
// 2. Open and close the payment screen 20 times: resident memory of the process and all its
//    descendants (the browser's processes) after the 1st and after the 20th close, and the number
//    of browser processes before the first open and after the last close.
#include "fixtures/http_fixture_server.h"
#include "ui/browser_environment.h"
#include "ui/payment/payment_screens.h"
#include "ui/payment/payment_view.h"

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

using namespace appshell;
using appshell::test::FixtureResponse;
using appshell::test::HttpFixtureServer;

namespace {

bool spinUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(1);
    }
    return true;
}

void settle(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Outside exec() deleteLater() waits for this: the closed layers go as they would in the shell.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// pid -> parent pid of every process.
std::map<int, int> parents()
{
    std::map<int, int> out;
    for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const int pid = name.toInt(&ok);
        if (!ok)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1)
            out[pid] = fields[1].toInt();
    }
    return out;
}

std::vector<int> descendants(int root)
{
    const std::map<int, int> tree = parents();
    std::vector<int> found;
    std::vector<int> todo {root};
    while (!todo.empty()) {
        const int pid = todo.back();
        todo.pop_back();
        for (const auto& [child, parent] : tree)
            if (parent == pid) {
                found.push_back(child);
                todo.push_back(child);
            }
    }
    return found;
}

long rssKb(int pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return 0;
}

long totalRssKb()
{
    const int self = int(QCoreApplication::applicationPid());
    long total = rssKb(self);
    for (int pid : descendants(self))
        total += rssKb(pid);
    return total;
}

int browserProcesses() { return int(descendants(int(QCoreApplication::applicationPid())).size()); }

}  // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 15;

    BrowserEnvironment browser;
    bool created = false;
    QCoro::connect(browser.create(), &app, [&](bool ok) { created = ok; });
    if (!spinUntil([&] { return created; }, 30000)) {
        std::fprintf(stderr, "no browser environment\n");
        return 1;
    }
    QWebEngineProfile* profile = browser.profile();

    // A gateway page of a realistic size: some markup, a stylesheet, a script.
    HttpFixtureServer server;
    QByteArray page = "<!doctype html><html><head><meta charset=utf-8><title>gateway</title><style>";
    for (int i = 0; i < 200; ++i)
        page += ".c" + QByteArray::number(i) + "{color:#" + QByteArray::number(0x100000 + i * 97, 16)
                + ";margin:" + QByteArray::number(i % 9) + "px}";
    page += "</style></head><body><h1>Checkout</h1><table>";
    for (int i = 0; i < 100; ++i)
        page +=
            "<tr class=c" + QByteArray::number(i) + "><td>Item " + QByteArray::number(i) + "</td><td>9.99</td></tr>";
    page +=
        "</table><script>window.total = 0; for (let i = 0; i < 1000; i++) window.total += i;</script></body></html>";
    server.on("/gateway.html", FixtureResponse::text(page, "text/html; charset=utf-8"));
    const QUrl url = server.url("/gateway.html");

    QWidget window;
    window.resize(1280, 800);
    window.show();
    // The payment layers on their own profile, as in the shell; the bare view on the app's.
    QWebEngineProfile* paymentProfile = browser.paymentProfile();
    PaymentScreens screens(&window, paymentProfile, [](const QUrl&) { return false; });

    const auto loadPlain = [&]() -> double {
        auto* view = new QWebEngineView(&window);
        auto* plainPage = new QWebEnginePage(profile, view);
        view->setPage(plainPage);
        view->setGeometry(window.rect());
        view->show();
        bool loaded = false;
        QObject::connect(plainPage, &QWebEnginePage::loadFinished, [&](bool ok) { loaded = ok; });
        QElapsedTimer clock;
        clock.start();
        view->load(url);
        if (!spinUntil([&] { return loaded; }, 30000))
            return -1;
        const double ms = clock.nsecsElapsed() / 1e6;
        delete view;
        return ms;
    };
    // OPEN_WEBVIEW's part in the shell: the stack pushes the screen, which loads the page.
    const auto openScreen = [&](bool close) -> double {
        QElapsedTimer clock;
        clock.start();
        bool closed = false;
        QCoro::connect(screens.open(PaymentScreenRequest {url.toString(), std::nullopt, std::nullopt, {}}), &app,
                       [&](std::optional<QString>) { closed = true; });
        PaymentView* view = screens.topView();
        if (!view || !spinUntil([&] { return view->loadState().loaded(); }, 30000))
            return -1;
        const double ms = clock.nsecsElapsed() / 1e6;
        if (close) {
            screens.closeAll();
            spinUntil([&] { return closed; }, 10000);
        }
        return ms;
    };

    // A first round of each warms the renderer path; it is not counted.
    loadPlain();
    openScreen(true);
    std::vector<double> plain, screen;
    for (int i = 0; i < rounds; ++i) {
        plain.push_back(loadPlain());
        screen.push_back(openScreen(true));
        settle(100);
    }
    const double plainMedian = median(plain), screenMedian = median(screen);
    std::printf("load until the gateway page has loaded, median of %d (ms):\n", rounds);
    std::printf("  plain QWebEngineView   %.1f\n", plainMedian);
    std::printf("  payment screen         %.1f\n", screenMedian);
    std::printf("  ratio                  %.2fx (goal <= 1.3x)\n", screenMedian / plainMedian);

    settle(3000);
    const int processesBefore = browserProcesses();
    long afterFirst = 0;
    for (int i = 1; i <= 20; ++i) {
        openScreen(true);
        if (i == 1) {
            settle(3000);
            afterFirst = totalRssKb();
        }
    }
    settle(3000);
    spinUntil([&] { return browserProcesses() <= processesBefore; }, 10000);
    const long afterLast = totalRssKb();
    const int processesAfter = browserProcesses();
    std::printf("open and close 20 times, resident memory of all processes:\n");
    std::printf("  after the 1st          %.1f MB\n", afterFirst / 1024.0);
    std::printf("  after the 20th         %.1f MB\n", afterLast / 1024.0);
    std::printf("  difference             %+.1f MB (goal < 10 MB)\n", (afterLast - afterFirst) / 1024.0);
    std::printf("  browser processes      %d before the first open, %d after the last close\n", processesBefore,
                processesAfter);
    return 0;
}
