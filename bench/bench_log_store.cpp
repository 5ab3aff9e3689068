// Logger append cost per line, and the cost of a flush that rewrites a full-size log file.
#include "common/logger.h"
#include "common/settings.h"
#include "diagnostics/log_store.h"
#include "services/crypto_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

using namespace appshell;

namespace {
CryptoService& crypto()
{
    static CryptoService service("bench-passphrase");
    service.init();
    return service;
}

void waitForTask(QCoro::Task<> task)
{
    bool done = false;
    [](QCoro::Task<> t, bool* d) -> QCoro::Task<> {
        co_await std::move(t);
        *d = true;
    }(std::move(task), &done);
    while (!done)
        QCoreApplication::processEvents();
}

// One logger line into an open store: time stamp, formatting and buffering. The disk writes
// that the buffer triggers run outside the timed region.
void BM_LoggerAppend(benchmark::State& state)
{
    QTemporaryDir dir;
    LogStore store(LogStore::Options {.appSupportDir = dir.path(), .crypto = &crypto()});
    waitForTask(store.open());
    setLogSink([&store](const QString& line) { store.append(line); });
    const Logger logger("Bridge");
    const QString message = QStringLiteral("READ global/settings -> 1532 bytes");
    int64_t n = 0;
    for (auto _ : state) {
        logger.info(message);
        if (++n % 4096 == 0) {
            state.PauseTiming();
            QCoreApplication::processEvents();
            state.ResumeTiming();
        }
    }
    resetLogSink();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerAppend)->Repetitions(5)->ReportAggregatesOnly(true);

// A flush that adds one line to a log file just below the 524,287-byte limit: read, decrypt,
// append, encrypt, write to a temporary file, fsync, rename.
void BM_FlushRewriteFullFile(benchmark::State& state)
{
    QTemporaryDir dir;
    LogStore store(LogStore::Options {.appSupportDir = dir.path(), .crypto = &crypto()});
    waitForTask(store.open());
    // Base64 grows 4/3: ~392 KB of text gives a file of ~523 KB.
    const QString line(99, u'x');
    for (int i = 0; i < 3'900; ++i)
        store.append(line);
    store.flushSync();
    const QString file = QDir(store.root()).filePath(store.day() + QStringLiteral("/a1.bin"));
    state.counters["file_bytes"] = double(QFileInfo(file).size());
    for (auto _ : state) {
        store.append(QStringLiteral("one more line"));
        store.flushSync();
        state.PauseTiming();
        // Keep the file below the limit so every iteration rewrites the same size.
        QFile f(file);
        if (f.size() > LogStore::kFileSizeLimit - 64) {
            state.SkipWithError("file grew past the limit");
            break;
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FlushRewriteFullFile)->Unit(benchmark::kMillisecond)->Iterations(40);
}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    settings::applyApplicationIdentity();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
