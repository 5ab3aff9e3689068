// Dispatching a trivial action (GET_DEVICE_TYPE) through the bridge dispatcher in-process, the
// path every appshell-bridge and page call takes; reported as calls per second (items/s).
#include "app/host_channel.h"
#include "bridge/app_bridge.h"
#include "bridge/dispatcher.h"
#include "common/logger.h"
#include "support/test_core.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

using namespace appshell;

namespace {
QCoro::Task<> collect(QCoro::Task<Json> task, Json* out) { *out = co_await std::move(task); }

// The action finishes without waiting, so the answer is there when collect returns.
Json dispatchNow(HandlerContext& context, Json args)
{
    Json answer;
    auto task = collect(dispatch(context, std::move(args)), &answer);
    return answer;
}

void DispatchGetDeviceType(benchmark::State& state)
{
    AppBridge bridge(AppBridge::ScriptRunner {}, AppBridge::Callbacks {});
    HandlerContext context(bridge, test::scratchRoot().handlerServices());
    const Json args = Json::parse(R"([{"action":"GET_DEVICE_TYPE"}])");
    if (dispatchNow(context, args) != "desktop")
        state.SkipWithError("GET_DEVICE_TYPE did not answer \"desktop\"");
    for (auto _ : state) {
        Json answer = dispatchNow(context, args);
        benchmark::DoNotOptimize(answer);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DispatchGetDeviceType);

// The whole in-process path of one appshell-bridge call: parse the input line, dispatch, and
// encode the output line.
void DispatchGetDeviceTypeFromLine(benchmark::State& state)
{
    AppBridge bridge(AppBridge::ScriptRunner {}, AppBridge::Callbacks {});
    HandlerContext context(bridge, test::scratchRoot().handlerServices());
    const std::string line = R"([{"action":"GET_DEVICE_TYPE"}])";
    for (auto _ : state) {
        Json answer = dispatchNow(context, *parseJson(line));
        std::string out = dumpJson(Json {{"id", 1}, {"answer", std::move(answer)}});
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DispatchGetDeviceTypeFromLine);

// The same call sent as JSON text (the page may send either), which is parsed once more.
void DispatchGetDeviceTypeAsText(benchmark::State& state)
{
    AppBridge bridge(AppBridge::ScriptRunner {}, AppBridge::Callbacks {});
    HandlerContext context(bridge, test::scratchRoot().handlerServices());
    const Json args = Json::array({R"({"action":"GET_DEVICE_TYPE"})"});
    for (auto _ : state) {
        Json answer = dispatchNow(context, args);
        benchmark::DoNotOptimize(answer);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DispatchGetDeviceTypeAsText);

// What the browser process does for one page call between the web channel and the answer:
// HostChannel::call with the batch text as page_host.js sends it, through the dispatcher.
void HostChannelCallGetDeviceType(benchmark::State& state)
{
    AppBridge bridge(AppBridge::ScriptRunner {}, AppBridge::Callbacks {});
    HandlerContext context(bridge, test::scratchRoot().handlerServices());
    HostChannel channel;
    channel.setCallGate([] { return true; });
    channel.setHandler(QStringLiteral("AppBridge"),
                       [&context](Json args) { return dispatch(context, std::move(args)); });
    const QString batch = QStringLiteral(R"([[7,"AppBridge",[{"action":"GET_DEVICE_TYPE"}]]])");
    if (channel.call(batch) != QLatin1String(R"([[7,1,"desktop"]])"))
        state.SkipWithError("the call did not answer at once");
    for (auto _ : state) {
        QString answer = channel.call(batch);
        benchmark::DoNotOptimize(answer);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(HostChannelCallGetDeviceType);
}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    setLogSink([](const QString&) {});
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
