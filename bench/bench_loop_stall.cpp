// The event loop's longest stall while the shell does disk and bus work. The window, the bridge
// and the file server share one loop, so a 1 ms timer's worst lateness is what a bridge call or
// a media stream waits at most. Scenarios:
//   idle      - 2 s of nothing: the machine's own noise floor
//   flush     - 20 flushes, each rewriting a ~480 KB log file
//   share     - "Share logs" of 14 days of logs, 70 MB
//   wakelock  - 10 enable/disable pairs against a screen saver on the session bus that answers
//               after 200 ms (a service of this program, started in a process of its own)
//   save      - 150 document SAVEs of 1 KB to 1 MB (42 MB in all) over 10 keys, each awaited before
//               the next, as a page awaits them: encryption, a synced temporary file and the rename
//   saveall   - the same 150 SAVEs asked for at once and awaited together (Promise.all)
// Each row gives the worst and the 99th percentile of the 1 ms timer's lateness over its ticks:
// "all" as measured, "own" less the time the loop's thread stood ready while other work had the
// processor, which leaves what the program held the loop for on a busy machine too.
// Each row also says what the loop's thread did during its worst stretch: its processor time, how
// often it waited (disk, locks, the bus), how often it was preempted and how long it stood ready
// while other work ran. A long stretch with little processor time and no waits is the machine's
// noise, as the idle row shows.
// Run under a private session bus:  dbus-run-session -- build/bench/bench_loop_stall
// It also builds against older trees, whose wake-lock calls and document writes were synchronous,
// for a before/after table.
#include "common/logger.h"
#include "common/settings.h"
#include "diagnostics/log_store.h"
#include "platform/screen_saver.h"
#include "platform/url_launcher.h"
#include "services/crypto_service.h"
#include "services/local_storage_service.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#if __has_include("platform/wake_lock.h")
#define ASYNC_SCREEN_SAVER 1
#endif
#if __has_include("common/ordered_worker.h")
#define QUEUED_STORE_WRITES 1
#endif

using namespace appshell;

namespace {

constexpr int kBusDelayMs = 200;

// Lateness of a 1 ms precise timer: the time between two ticks beyond 1 ms.
// What the loop's thread did in a stretch: processor time, and how often it gave the processor
// up (waiting: disk, locks) or had it taken (other work on the machine).
struct Usage {
    double cpuMs = 0;
    long waits = 0;
    long preempted = 0;
    double queuedMs = 0;  // ready to run but waiting for a processor (the kernel's schedstat)
    static Usage now()
    {
        rusage r {};
        getrusage(RUSAGE_THREAD, &r);
        timespec cpu {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        return {cpu.tv_sec * 1e3 + cpu.tv_nsec / 1e6, r.ru_nvcsw, r.ru_nivcsw, queuedNs() / 1e6};
    }
    Usage minus(const Usage& o) const
    {
        return {cpuMs - o.cpuMs, waits - o.waits, preempted - o.preempted, queuedMs - o.queuedMs};
    }

private:
    // The second field of /proc/thread-self/schedstat, read through a descriptor the main thread
    // (the only one that probes) keeps open; 0 where the kernel does not keep it.
    static double queuedNs()
    {
        static const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
        char text[96] = {};
        if (fd < 0 || ::pread(fd, text, sizeof text - 1, 0) <= 0)
            return 0;
        unsigned long long onCpu = 0, queued = 0;
        return std::sscanf(text, "%llu %llu", &onCpu, &queued) == 2 ? double(queued) : 0;
    }
};

struct Stall {
    double ms = 0;
    double p99Ms = 0;  // of the ticks' lateness
    // The same without the time the loop's thread stood ready while other work had the processor:
    // what the program itself held the loop for (its own work and its waits), on a busy machine too.
    double ownMs = 0;
    double ownP99Ms = 0;
    Usage in;  // the loop's thread during the worst stretch
};

double percentile99(std::vector<qint64>& values)
{
    std::sort(values.begin(), values.end());
    return double(values[std::min(values.size() - 1, values.size() * 99 / 100)]) / 1e6;
}

void printStall(const char* scenario, const Stall& stall)
{
    std::printf("%-10s %6.1f %7.2f   %6.1f %7.2f     %5.1f, %ld, %ld, %.1f\n", scenario, stall.ms, stall.p99Ms,
                stall.ownMs, stall.ownP99Ms, stall.in.cpuMs, stall.in.waits, stall.in.preempted, stall.in.queuedMs);
}

class StallProbe {
public:
    StallProbe()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            const Usage usage = Usage::now();
            record(now - m_lastNs - 1'000'000, usage.minus(m_lastUsage));
            if (now - m_lastNs - 1'000'000 > m_worstNs) {
                m_worstNs = now - m_lastNs - 1'000'000;
                m_worstWhy = usage.minus(m_lastUsage);
            }
            m_lastNs = now;
            m_lastUsage = usage;
            ++m_ticks;
        });
    }
    void start()
    {
        m_worstNs = 0;
        m_ticks = 0;
        m_lateNs.clear();
        m_ownLateNs.clear();
        m_clock.start();
        m_lastNs = 0;
        m_lastUsage = Usage::now();
        m_timer.start();
    }
    Stall stop()
    {
        // The stretch since the last tick counts too: work that never returned to the loop
        // leaves no tick at all.
        const qint64 tail = m_clock.nsecsElapsed() - m_lastNs - 1'000'000;
        const Usage tailUsage = Usage::now().minus(m_lastUsage);
        if (tail > m_worstNs) {
            m_worstNs = tail;
            m_worstWhy = tailUsage;
        }
        record(tail, tailUsage);
        m_timer.stop();
        // The loop's own share of the worst stretch: a stall with little processor time and no
        // waits was the machine's doing (another thread or the hypervisor had the processor).
        const double ownWorst = double(*std::max_element(m_ownLateNs.begin(), m_ownLateNs.end())) / 1e6;
        return Stall {double(m_worstNs) / 1e6, percentile99(m_lateNs), ownWorst, percentile99(m_ownLateNs), m_worstWhy};
    }

private:
    void record(qint64 lateNs, const Usage& in)
    {
        m_lateNs.push_back(std::max<qint64>(0, lateNs));
        m_ownLateNs.push_back(std::max<qint64>(0, lateNs - qint64(in.queuedMs * 1e6)));
    }

    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_lastNs = 0;
    qint64 m_worstNs = 0;
    Usage m_lastUsage;
    Usage m_worstWhy;
    int m_ticks = 0;
    std::vector<qint64> m_lateNs;     // every tick's lateness
    std::vector<qint64> m_ownLateNs;  // the same less the time spent ready but not running
};

// The loop sleeps between events, as the application's does. (processEvents with a time limit
// ignores WaitForMoreEvents and polls: a loop spinning like that takes a processor from the
// threads that do the work, and its own stalls then are preemptions.)
void spinFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

template <typename Task>
void spinUntilDone(Task task)
{
    QEventLoop loop;
    bool done = false;
    [](Task t, bool* d, QEventLoop* l) -> QCoro::Task<> {
        try {
            co_await std::move(t);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "failed: %s\n", e.what());
        }
        *d = true;
        l->quit();
    }(std::move(task), &done, &loop);
    if (!done)
        loop.exec();
}

CryptoService& crypto()
{
    static CryptoService service("bench-passphrase");
    service.init();
    return service;
}

class AcceptingLauncher : public UrlLauncher {
public:
    bool openUrl(const QUrl&, Mode) override { return true; }
};

Stall flushScenario()
{
    QTemporaryDir dir;
    LogStore store(LogStore::Options {.appSupportDir = dir.path(), .crypto = &crypto()});
    spinUntilDone(store.open());
    // Base64 grows 4/3: ~360 KB of text gives a file of ~480 KB.
    const QString line(99, u'x');
    for (int i = 0; i < 3'600; ++i)
        store.append(line);
    store.flushSync();
    const QString file = QDir(store.root()).filePath(store.day() + QStringLiteral("/a1.bin"));
    std::printf("  log file: %lld bytes\n", (long long)QFileInfo(file).size());
    StallProbe probe;
    probe.start();
    for (int round = 0; round < 20; ++round) {
        store.append(QStringLiteral("one more line"));
        store.requestFlush();
        spinFor(60);
    }
    return probe.stop();
}

Stall shareScenario()
{
    QTemporaryDir dir;
    QTemporaryDir temp;
    AcceptingLauncher launcher;
    LogStore store(LogStore::Options {
        .appSupportDir = dir.path(),
        .crypto = &crypto(),
        .tempDir = [&temp] { return temp.path(); },
    });
    spinUntilDone(store.open());
    // 14 days of 10 files of 500 KB: Base64 text, which compresses as the real files do.
    const QDate today = QDate::currentDate();
    QByteArray raw(375'000, Qt::Uninitialized);
    for (int day = 0; day < 14; ++day) {
        const QString folder = QDir(store.root()).filePath(LogStore::dayFolderName(today.addDays(-day)));
        QDir().mkpath(folder);
        for (int n = 1; n <= 10; ++n) {
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(raw.data()), raw.size() / 4);
            QFile f(QDir(folder).filePath(QStringLiteral("a%1.bin").arg(n)));
            f.open(QIODevice::WriteOnly);
            f.write(raw.toBase64());
        }
    }
    store.append(QStringLiteral("before the share"));
    StallProbe probe;
    QElapsedTimer took;
    took.start();
    probe.start();
    spinUntilDone(store.shareLogs(launcher));
    const Stall stall = probe.stop();
    std::printf("  archive: %lld bytes in %lld ms\n",
                (long long)QFileInfo(QDir(temp.path()).filePath("logs.zip")).size(), (long long)took.elapsed());
    return stall;
}

// A page's document of about `bytes`: a list of records, as stored lists and caches look.
Json pageDocument(int bytes, int seed)
{
    Json items = Json::array();
    int size = 2;
    for (int id = 0; size < bytes; ++id) {
        Json item {{"id", seed * 100'000 + id},
                   {"title", "Item " + std::to_string(id)},
                   {"done", id % 3 == 0},
                   {"body", std::string(180, char('a' + (seed + id) % 26))}};
        size += int(item.dump().size()) + 1;
        items.push_back(std::move(item));
    }
    return Json {{"items", std::move(items)}};
}

Stall saveScenario(bool together)
{
    QTemporaryDir dir;
    setLogSink([](const QString&) {});
    LocalStorageService store(dir.path(), crypto());
    store.init();
    // From a setting to a large cached list; the mix repeats, so every key is overwritten (its
    // createdAt is read back first, as a SAVE does).
    constexpr int kSizes[] = {1 << 10, 8 << 10, 64 << 10, 256 << 10, 1 << 20};
    constexpr int kSaves = 150;
    // One document per SAVE, made before the round: a SAVE hands the store the payload the
    // bridge decoded from the page's message, which is not the store's work.
    std::vector<Json> documents;
    qint64 total = 0;
    for (int i = 0; i < kSaves; ++i) {
        const int size = kSizes[i % std::size(kSizes)];
        documents.push_back(i < int(std::size(kSizes)) * 2 ? pageDocument(size, i) : documents[size_t(i) % 10]);
        total += size;
    }
    StallProbe probe;
    QElapsedTimer took;
    took.start();
    probe.start();
#ifdef QUEUED_STORE_WRITES
    std::vector<QCoro::Task<>> saves;
#endif
    for (int i = 0; i < kSaves; ++i) {
        const QString key = QStringLiteral("bench/doc%1").arg(i % 10);
        Json& data = documents[size_t(i)];
#ifdef QUEUED_STORE_WRITES
        if (together)
            saves.push_back(store.saveRecordAsync(StorageNamespace::projects, key, std::move(data)));
        else
            spinUntilDone(store.saveRecordAsync(StorageNamespace::projects, key, std::move(data)));
#else
        // Synchronous: together or not, each SAVE holds the loop until it is on disk.
        (void)together;
        store.saveRecord(StorageNamespace::projects, key, data);
        QCoreApplication::processEvents();
#endif
    }
#ifdef QUEUED_STORE_WRITES
    for (QCoro::Task<>& save : saves)
        spinUntilDone(std::move(save));
#endif
    const Stall stall = probe.stop();
    const qint64 ms = std::max<qint64>(1, took.elapsed());
    std::printf("  %d SAVEs, %.1f MB, in %lld ms: %.0f SAVEs/s, %.1f MB/s\n", kSaves, double(total) / 1e6,
                (long long)ms, kSaves * 1000.0 / double(ms), double(total) / 1e3 / double(ms));
    resetLogSink();
    return stall;
}

#ifdef ASYNC_SCREEN_SAVER
QCoro::Task<> wakeLockRound(ScreenSaver* screenSaver)
{
    const uint32_t cookie = co_await screenSaver->inhibit(QStringLiteral("bench"), QStringLiteral("stall"));
    co_await screenSaver->uninhibit(cookie);
}
#endif

Stall wakeLockScenario()
{
    const std::unique_ptr<ScreenSaver> screenSaver = ScreenSaver::create();
    StallProbe probe;
    QElapsedTimer took;
    took.start();
    probe.start();
    for (int round = 0; round < 10; ++round) {
#ifdef ASYNC_SCREEN_SAVER
        spinUntilDone(wakeLockRound(screenSaver.get()));
#else
        const uint32_t cookie = screenSaver->inhibit(QStringLiteral("bench"), QStringLiteral("stall"));
        screenSaver->uninhibit(cookie);
        QCoreApplication::processEvents();
#endif
    }
    const Stall stall = probe.stop();
    std::printf("  10 pairs in %lld ms (the service answers after %d ms)\n", (long long)took.elapsed(), kBusDelayMs);
    return stall;
}

}  // namespace

// A screen saver that takes its time to answer.
class SlowScreenSaverService : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public Q_SLOTS:
    uint Inhibit(const QString&, const QString&)
    {
        replyLater({QVariant::fromValue(uint(++m_cookies))});
        return 0;
    }
    void UnInhibit(uint) { replyLater({}); }

private:
    void replyLater(const QVariantList& values)
    {
        setDelayedReply(true);
        const QDBusMessage reply = message().createReply(values);
        QTimer::singleShot(kBusDelayMs, this, [reply] { QDBusConnection::sessionBus().send(reply); });
    }
    uint m_cookies = 0;
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (app.arguments().contains(QStringLiteral("--screen-saver-service"))) {
        SlowScreenSaverService service;
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.registerObject(QStringLiteral("/org/freedesktop/ScreenSaver"), &service,
                                QDBusConnection::ExportAllSlots)
            || !bus.registerService(QStringLiteral("org.freedesktop.ScreenSaver")))
            return 1;
        return app.exec();
    }
    settings::applyApplicationIdentity();
    const QStringList only = app.arguments().mid(1);
    const auto wanted = [&only](const char* name) { return only.isEmpty() || only.contains(QLatin1StringView(name)); };

    std::printf("           all (ms)         own (ms)         in the worst stretch: loop on processor (ms),\n"
                "scenario   worst    p99     worst    p99      waits, preemptions, ready but not running (ms)\n");
    if (wanted("idle")) {
        StallProbe probe;
        probe.start();
        spinFor(2000);
        printStall("idle", probe.stop());
    }
    if (wanted("flush")) {
        printStall("flush", flushScenario());
    }
    if (wanted("share")) {
        printStall("share", shareScenario());
    }
    if (wanted("save")) {
        printStall("save", saveScenario(false));
    }
    if (wanted("saveall")) {
        printStall("saveall", saveScenario(true));
    }
    if (wanted("wakelock")) {
        if (!QDBusConnection::sessionBus().isConnected()) {
            std::printf("wakelock   skipped: no session bus (run under dbus-run-session)\n");
            return 0;
        }
        QProcess service;
        service.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--screen-saver-service")});
        QElapsedTimer wait;
        wait.start();
        while (!QDBusConnection::sessionBus().interface()->isServiceRegistered(
            QStringLiteral("org.freedesktop.ScreenSaver"))) {
            if (wait.elapsed() > 5000) {
                std::printf("wakelock   skipped: the service did not start\n");
                return 1;
            }
            spinFor(20);
        }
        printStall("wakelock", wakeLockScenario());
        service.kill();
        service.waitForFinished();
    }
    return 0;
}

#include "bench_loop_stall.moc"
