// Bundle delivery from a loopback CDN, in one run:
// - first install of a 30 MB, 3,000-file bundle through SdkManager::ensureSdk (HEAD, download,
//   unpack on a worker thread, swap) against `curl -o` plus `unzip -q` of the same archive;
// - the check of an unchanged, present bundle (HEAD and tag compare), median of many.
// The CDN runs on its own thread so that it serves both contenders alike.
#include "bundle_tree.h"
#include "common/file_util.h"
#include "common/logger.h"
#include "diagnostics/zip_writer.h"
#include "fixtures/http_fixture_server.h"
#include "services/crypto_service.h"
#include "services/local_storage_service.h"
#include "services/sdk_manager.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <memory>

using namespace appshell;

namespace {

// Each file is 2 to 18 KB, which is what makes the archive about 30 MB.
constexpr int kFiles = 3000;

// Built once and shared by all benchmarks: a zipped bundle tree, a CDN serving it, and an
// SdkManager on an encrypted store in the temporary folder.
struct Fixture {
    QTemporaryDir dir;
    QString archivePath;
    QByteArray archive;
    qint64 contentBytes = 0;
    QThread cdnThread;
    // A plain object moved to the CDN thread, used only as the target that makes invokeMethod run
    // code on that thread.
    QObject cdnContext;
    // Created and deleted on cdnThread, so its sockets belong to that thread's event loop and are
    // not competing with the benchmarks' own loops.
    test::HttpFixtureServer* cdn = nullptr;
    CryptoService crypto {QStringLiteral("bench passphrase")};
    std::unique_ptr<LocalStorageService> store;
    std::unique_ptr<SdkManager> manager;
    SdkEntry entry;

    Fixture()
    {
        const QString source = dir.filePath("source");
        contentBytes = bench::writeBundleLikeTree(source, kFiles);
        QFile index(source + QStringLiteral("/index.html"));
        index.open(QIODevice::WriteOnly);
        index.write("<!doctype html><title>bench</title>");
        index.close();
        archivePath = dir.filePath("bundle.zip");
        zipFolder(source, archivePath);
        // The unpacked source is removed once zipped; only the archive is needed from here on.
        removeTree(source);
        archive = readFile(archivePath);

        cdnContext.moveToThread(&cdnThread);
        cdnThread.start();
        // Blocking until the lambda has run guarantees `cdn` is set before its port is read below.
        QMetaObject::invokeMethod(
            &cdnContext,
            [this] {
                cdn = new test::HttpFixtureServer();
                cdn->on("/b/bundle.zip",
                        test::FixtureResponse::text(archive, "application/zip").header("ETag", "\"bench-1\""));
            },
            Qt::BlockingQueuedConnection);

        crypto.init();
        store = std::make_unique<LocalStorageService>(dir.filePath("data"), crypto);
        store->init();
        manager = std::make_unique<SdkManager>(*store, SdkManager::Options {});
        entry.id = QStringLiteral("bench");
        entry.localPath = QStringLiteral("sdk/bench");
        entry.remoteCdnUrl = QStringLiteral("http://127.0.0.1:%1").arg(cdn->port());
        entry.remotePath = QStringLiteral("/b/bundle.zip");
    }

    ~Fixture()
    {
        // Deletes the server on the thread that made it before stopping that thread.
        QMetaObject::invokeMethod(
            &cdnContext, [this] { delete cdn; }, Qt::BlockingQueuedConnection);
        cdnThread.quit();
        cdnThread.wait();
    }

    QString url() const { return entry.remoteCdnUrl + entry.remotePath; }
    QString bundleFolder() const { return manager->bundleFolder(entry); }

    // Runs ensureSdk to completion and returns its result, turning the coroutine into a blocking
    // call for the benchmark loops.
    bool ensure()
    {
        QEventLoop loop;
        bool result = false;
        bool done = false;
        // A lambda without captures taking everything as parameters, so the values live in the
        // coroutine frame after the temporary lambda is gone.
        [](SdkManager* m, SdkEntry e, bool* out, bool* finished, QEventLoop* l) -> QCoro::Task<> {
            *out = co_await m->ensureSdk(e);
            *finished = true;
            l->quit();
        }(manager.get(), entry, &result, &done, &loop);
        // If the task finished without suspending, `done` is already true and the loop is never
        // entered.
        if (!done)
            loop.exec();
        return result;
    }

    // Removes both the unpacked folder and the stored tag, so the next ensure starts with neither.
    void forget()
    {
        removeTree(bundleFolder());
        store->deleteRecord(StorageNamespace::global, QStringLiteral("sdk-etag-bench"));
    }
};

Fixture& fixture()
{
    // A function-local static, so the archive and CDN are built only on first use and only once.
    static Fixture f;
    return f;
}

void report(benchmark::State& state)
{
    state.counters["files"] = kFiles;
    state.counters["archive_MB"] = double(fixture().archive.size()) / 1e6;
    state.counters["content_MB"] = double(fixture().contentBytes) / 1e6;
}

void BM_FirstInstall(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        // Clearing the previous install is left out of the timing.
        state.PauseTiming();
        f.forget();
        state.ResumeTiming();
        if (!f.ensure())
            state.SkipWithError("ensureSdk failed");
    }
    // File 0 is always written to dir0/sub0 (0 % 30 and 0 % 7), so an empty folder there means
    // nothing was unpacked.
    if (QDir(f.bundleFolder() + "/dir0/sub0").entryList(QDir::Files).isEmpty())
        state.SkipWithError("bundle not unpacked");
    report(state);
}
BENCHMARK(BM_FirstInstall)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

void BM_CurlThenUnzip(benchmark::State& state)
{
    Fixture& f = fixture();
    const QString file = f.dir.filePath("curl.zip");
    const QString dest = f.dir.filePath("out-unzip");
    for (auto _ : state) {
        state.PauseTiming();
        removeTree(dest);
        QFile::remove(file);
        state.ResumeTiming();
        // Each tool runs as its own process against the same URL; a nonzero result from either,
        // including a failure to start, marks the run.
        if (QProcess::execute(QStringLiteral("curl"), {QStringLiteral("-sf"), QStringLiteral("-o"), file, f.url()}) != 0
            || QProcess::execute(QStringLiteral("unzip"), {QStringLiteral("-q"), file, QStringLiteral("-d"), dest})
                   != 0)
            state.SkipWithError("curl or unzip failed");
    }
    report(state);
}
BENCHMARK(BM_CurlThenUnzip)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// One check per iteration; the median over all of them is the "median_ms" counter.
void BM_UnchangedCheck(benchmark::State& state)
{
    Fixture& f = fixture();
    // Installs once first when run on its own, so every timed check finds a present, unchanged
    // bundle.
    if (!QFileInfo::exists(f.bundleFolder() + "/index.html"))
        f.ensure();
    std::vector<double> samples;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        if (!f.ensure())
            state.SkipWithError("ensureSdk failed");
        samples.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(samples.begin(), samples.end());
    // With 300 samples these pick entries 150 and 270 of the sorted list.
    state.counters["median_ms"] = samples[samples.size() / 2];
    state.counters["p90_ms"] = samples[samples.size() * 9 / 10];
}
BENCHMARK(BM_UnchangedCheck)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Silences logging so log writes do not enter the timings.
    setLogSink([](const QString&) {});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
