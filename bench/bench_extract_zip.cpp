// EXTRACT_ZIP of a 3,000-file, ~30 MB archive against `unzip -q` of the same archive, in one
// run. Each iteration extracts into a fresh folder; removing the previous one is not timed.
#include "bridge/app_bridge.h"
#include "bridge/fs_actions.h"
#include "bundle_tree.h"
#include "common/file_util.h"
#include "common/logger.h"
#include "diagnostics/zip_writer.h"
#include "support/test_core.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

using namespace appshell;

namespace {

// Both the fixture's file count and the fileCount the action must report come from this, so
// changing it keeps the check in step.
constexpr int kFiles = 3000;

// Bundle-like content: mostly incompressible (images, media, minified code) with some text.
struct Fixture {
    QTemporaryDir dir;
    QString archive;
    qint64 archiveBytes = 0;
    qint64 contentBytes = 0;

    // Writes the bundle-like tree, zips it, records both sizes, then deletes the tree, so the
    // temporary folder holds only the archive and the extraction outputs.
    Fixture()
    {
        const QString source = dir.filePath("source");
        contentBytes = bench::writeBundleLikeTree(source, kFiles);
        archive = dir.filePath("bundle.zip");
        zipFolder(source, archive);
        archiveBytes = QFileInfo(archive).size();
        removeTree(source);
    }
};

Fixture& fixture()
{
    // Built on first use by whichever benchmark runs first, before its timed loop, so both
    // benchmarks extract the very same archive.
    static Fixture f;
    return f;
}

void report(benchmark::State& state)
{
    state.counters["files"] = kFiles;
    state.counters["archive_MB"] = double(fixture().archiveBytes) / 1e6;
    state.counters["content_MB"] = double(fixture().contentBytes) / 1e6;
}

void BM_ExtractZipAction(benchmark::State& state)
{
    Fixture& f = fixture();
    const QString dest = f.dir.filePath("out-action");
    AppBridge bridge(AppBridge::ScriptRunner {}, AppBridge::Callbacks {});
    HandlerContext context(bridge, test::scratchRoot().handlerServices());
    BridgeMessage message;
    message.payload = Json {{"zipPath", toStd(f.archive)}, {"destDir", toStd(dest)}};
    const BridgeCall call {BridgeActionFromSdk::extractZip, message.toJson(), message};
    for (auto _ : state) {
        // Each iteration starts from an absent destination; the removal is excluded from the
        // timing.
        state.PauseTiming();
        removeTree(dest);
        state.ResumeTiming();
        // waitFor drives the coroutine to completion, so the timed region covers the whole
        // extraction.
        const Json reply = QCoro::waitFor(fs_actions::extractZip(context, call));
        // A reply missing fileCount reads as 0 and fails this check as well.
        if (reply.value("fileCount", 0) != kFiles)
            state.SkipWithError(reply.dump().c_str());
    }
    report(state);
}
// Real time rather than CPU time, since unzip runs in another process whose work this process's
// CPU time would not count; 3 repetitions of 5 iterations report only their aggregates.
BENCHMARK(BM_ExtractZipAction)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

void BM_UnzipQ(benchmark::State& state)
{
    Fixture& f = fixture();
    const QString dest = f.dir.filePath("out-unzip");
    for (auto _ : state) {
        state.PauseTiming();
        removeTree(dest);
        state.ResumeTiming();
        // QProcess::execute returns the exit code, or a negative value if unzip crashed or could
        // not start.
        if (QProcess::execute(QStringLiteral("unzip"), {QStringLiteral("-q"), f.archive, QStringLiteral("-d"), dest})
            != 0)
            state.SkipWithError("unzip failed");
    }
    report(state);
}
BENCHMARK(BM_UnzipQ)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Log lines are dropped so logging adds neither output nor cost to the timings.
    setLogSink([](const QString&) {});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
