// SAVE then READ of a 1 KB document, the page's most common pair of storage calls.
#include "app/logger.h"
#include "bridge/storage_actions.h"
#include "services/crypto_service.h"
#include "services/local_storage_service.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

using namespace appshell;

namespace {

BridgeMessage settingsMessage()
{
    BridgeMessage m;
    m.ns = "projects";
    m.projectId = "p1";
    m.key = "settings";
    return m;
}

// Through the storage handlers (encrypt, write to a temporary file, fsync, rename; read,
// decrypt, parse), as the dispatcher awaits them.
void BM_SaveThenRead1KB(benchmark::State& state)
{
    QTemporaryDir dir;
    CryptoService crypto("bench-passphrase");
    crypto.init();
    LocalStorageService storage(dir.path(), crypto);
    setLogSink([](const QString&) {});
    storage.init();
    BridgeMessage save = settingsMessage();
    save.payload = Json {{"theme", "dark"}, {"notes", std::string(1000, 'n')}};
    const BridgeMessage read = settingsMessage();
    for (auto _ : state) {
        QCoro::waitFor(storage_actions::save(storage, save));
        Json document = QCoro::waitFor(storage_actions::read(storage, read));
        benchmark::DoNotOptimize(document);
    }
    resetLogSink();
    state.SetItemsProcessed(state.iterations());
    state.counters["pairs/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SaveThenRead1KB)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
