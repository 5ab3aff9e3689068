// SAVE then READ of a 1 KB document, the page's most common pair of storage calls.
#include "bridge/app_bridge.h"
#include "bridge/dispatcher.h"
#include "bridge/storage_actions.h"
#include "common/logger.h"
#include "common/settings.h"
#include "services/crypto_service.h"
#include "services/local_storage_service.h"
#include "support/test_core.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

using namespace appshell;

namespace {

// SAVE and READ address the same project key, so READ returns what SAVE just wrote.
BridgeMessage settingsMessage()
{
    BridgeMessage m;
    m.ns = "projects";
    m.projectId = "p1";
    m.key = "settings";
    return m;
}

// A root's services with another store.
HandlerServices onStore(LocalStorageService& storage)
{
    const HandlerServices process = test::scratchRoot().handlerServices();
    return HandlerServices {
        .storage = storage,
        .streams = process.streams,
        .fileServer = process.fileServer,
        .variant = process.variant,
        .device = process.device,
        .review = process.review,
        .systemUi = process.systemUi,
        .urlLauncher = process.urlLauncher,
        .channels = process.channels,
        .saveDialog = process.saveDialog,
        .push = process.push,
        .appSupportDir = process.appSupportDir,
        .localServerUrl = process.localServerUrl,
        .browserOpener = process.browserOpener,
        .processExit = process.processExit,
        .appUrlSchemes = process.appUrlSchemes,
        .appLinks = process.appLinks,
    };
}

BridgeCall callOf(BridgeActionFromSdk action, const BridgeMessage& message)
{
    // The call carries the message both as JSON and as the parsed message.
    return BridgeCall {action, message.toJson(), message};
}

// Through the storage handlers (encrypt, write to a temporary file, fsync, rename; read,
// decrypt, parse), as the dispatcher awaits them.
void BM_SaveThenRead1KB(benchmark::State& state)
{
    QTemporaryDir dir;
    CryptoService crypto("bench-passphrase");
    crypto.init();
    LocalStorageService storage(dir.path(), crypto);
    // The log sink is silenced before init so nothing logged by the store enters the timings; it
    // is reset after the loop.
    setLogSink([](const QString&) {});
    storage.init();
    AppBridge bridge(AppBridge::ScriptRunner {}, AppBridge::Callbacks {});
    HandlerContext context(bridge, onStore(storage));
    BridgeMessage save = settingsMessage();
    // A short theme plus 1,000 note characters makes the document about 1 KB.
    save.payload = Json {{"theme", "dark"}, {"notes", std::string(1000, 'n')}};
    const BridgeMessage read = settingsMessage();
    for (auto _ : state) {
        // waitFor drives each coroutine to completion, so SAVE has finished before READ starts.
        QCoro::waitFor(storage_actions::save(context, callOf(BridgeActionFromSdk::save, save)));
        Json document = QCoro::waitFor(storage_actions::read(context, callOf(BridgeActionFromSdk::read, read)));
        benchmark::DoNotOptimize(document);
    }
    resetLogSink();
    state.SetItemsProcessed(state.iterations());
    state.counters["pairs/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SaveThenRead1KB)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();

// The same pair as the page makes it: the call maps through the dispatcher, on a composition
// root's store (on a scratch folder).
void BM_SaveThenRead1KBDispatcher(benchmark::State& state)
{
    setLogSink([](const QString&) {});
    // The scratch root's store is a separate store from the one in the first benchmark, so it is
    // initialised here.
    test::scratchRoot().core.storage().init();
    AppBridge bridge(AppBridge::ScriptRunner {}, AppBridge::Callbacks {});
    HandlerContext context(bridge, test::scratchRoot().handlerServices());
    // Each request is a one-element JSON array as the page sends it, so dispatch parses and maps
    // the action itself.
    const Json save = Json::array({Json {{"action", "SAVE"},
                                         {"namespace", "projects"},
                                         {"projectId", "p1"},
                                         {"key", "settings"},
                                         {"payload", {{"theme", "dark"}, {"notes", std::string(1000, 'n')}}}}});
    const Json read =
        Json::array({Json {{"action", "READ"}, {"namespace", "projects"}, {"projectId", "p1"}, {"key", "settings"}}});
    for (auto _ : state) {
        QCoro::waitFor(dispatch(context, save));
        Json document = QCoro::waitFor(dispatch(context, read));
        // A READ that returns anything but an object marks the run as failed instead of counting
        // it.
        if (!document.is_object())
            state.SkipWithError("READ gave no document");
    }
    resetLogSink();
    state.SetItemsProcessed(state.iterations());
    state.counters["pairs/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SaveThenRead1KBDispatcher)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    // Set before the application object exists so any data location under XDG_DATA_HOME falls in a
    // folder deleted at exit.
    qputenv("XDG_DATA_HOME", home.path().toUtf8());
    QCoreApplication app(argc, argv);
    settings::applyApplicationIdentity();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
