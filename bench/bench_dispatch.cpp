// Dispatching a trivial action (GET_DEVICE_TYPE) through the bridge dispatcher in-process, the
// path every appshell-bridge and page call takes; reported as calls per second (items/s).
#include "app/host_channel.h"
#include "bridge/app_bridge.h"
#include "bridge/dispatcher.h"
#include "common/logger.h"
#include "support/test_core.h"

#include <QCoreApplication>
#ifdef APPSHELL_BENCH_WEBCHANNEL
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebChannel>
#include <QWebChannelAbstractTransport>
#endif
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

// A HostChannel whose "AppBridge" handler is the dispatcher, as the main view wires it.
struct DispatchingChannel {
    DispatchingChannel()
    {
        channel.setCallGate([] { return true; });
        channel.setHandler(QStringLiteral("AppBridge"),
                           [this](Json args) { return dispatch(context, std::move(args)); });
    }
    AppBridge bridge {AppBridge::ScriptRunner {}, AppBridge::Callbacks {}};
    HandlerContext context {bridge, test::scratchRoot().handlerServices()};
    HostChannel channel;
};

// What the browser process does for one page call between the web channel and the answer:
// HostChannel::call with the batch text as page_host.js sends it, through the dispatcher.
void HostChannelCallGetDeviceType(benchmark::State& state)
{
    DispatchingChannel wired;
    HostChannel& channel = wired.channel;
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

#ifdef APPSHELL_BENCH_WEBCHANNEL
// The browser's side of one web channel round trip without the browser: the message as the
// renderer sends it is parsed, QWebChannel finds the object and the method and invokes it, and
// the response is serialised, as Qt WebEngine's transport does on the browser's main thread.
class LoopTransport : public QWebChannelAbstractTransport {
public:
    void sendMessage(const QJsonObject& message) override
    {
        sent = QJsonDocument(message).toJson(QJsonDocument::Compact);
    }
    void receive(const QByteArray& text) { Q_EMIT messageReceived(QJsonDocument::fromJson(text).object(), this); }
    QByteArray sent;
};

// A published object that answers in its return value and does nothing else.
class EchoObject : public QObject {
    Q_OBJECT
public:
    Q_INVOKABLE QString call(const QString&) { return QStringLiteral("desktop"); }
};

// range(0): 0 = the floor (EchoObject), 1 = HostChannel by method name, 2 = HostChannel by signature.
void WebChannelInvoke(benchmark::State& state)
{
    DispatchingChannel wired;
    HostChannel& channel = wired.channel;
    EchoObject echo;
    QWebChannel web;
    web.registerObject(QStringLiteral("shellHost"), state.range(0) == 0 ? static_cast<QObject*>(&echo) : &channel);
    LoopTransport transport;
    web.connectTo(&transport);
    transport.receive(R"({"type":3,"id":0})");
    const int index = channel.metaObject()->indexOfMethod("call(QString)");
    const QByteArray method = state.range(0) == 2 ? QByteArray::number(index) : QByteArray(R"("call")");
    const QByteArray message = R"({"type":6,"object":"shellHost","method":)" + method
                               + R"(,"args":["[[7,\"AppBridge\",[{\"action\":\"GET_DEVICE_TYPE\"}]]]"],"id":9})";
    transport.receive(message);
    if (!transport.sent.contains("desktop"))
        state.SkipWithError(transport.sent.constData());
    for (auto _ : state) {
        transport.receive(message);
        benchmark::DoNotOptimize(transport.sent);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(WebChannelInvoke)->Arg(0)->Arg(1)->Arg(2);
#endif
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

#ifdef APPSHELL_BENCH_WEBCHANNEL
#include "bench_dispatch.moc"
#endif
