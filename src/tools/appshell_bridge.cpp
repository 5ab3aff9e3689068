// appshell-bridge: the shell's bridge without a window, for web developers and tests. It starts
// the core services as the shell does, reads one call per stdin line (the JSON array of the
// handler's arguments), runs the calls concurrently through the dispatcher and prints one JSON
// line per outcome, in order of completion:
//   {"id":n,"answer":...}   {"id":n,"failure":"text"}   {"event":...}
// where n is the call's 1-based line number. Calls that arrive before start-up has finished (the
// local server listens, the app variant and the configuration are loaded) wait for it, at most
// kStartupHold; then they run as they are. At the end of input it waits for the calls in flight,
// flushes the log store and exits 0.
#include "app/command_line.h"
#include "app/core_services.h"
#include "app/single_instance.h"
#include "bridge/app_bridge.h"
#include "bridge/dispatcher.h"
#include "bridge/handler_context.h"
#include "common/allocator.h"
#include "common/errors.h"
#include "common/settings.h"
#include "diagnostics/error_report.h"
#include "diagnostics/guarded_application.h"
#include "diagnostics/log_store.h"
#include "diagnostics/orderly_exit.h"
#include "diagnostics/task.h"
#include "platform/child_process.h"
#include "platform/save_dialog.h"

#include <QCoreApplication>
#include <QLocale>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <deque>
#include <iostream>
#include <string>
#include <thread>

using namespace appshell;

namespace {

// The longest time a call waits for start-up before it runs anyway.
constexpr std::chrono::seconds kStartupHold {15};

void printLine(const Json& value)
{
    const std::string text = dumpJson(value) + '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

class BridgeTool : public QObject {
public:
    explicit BridgeTool(HandlerServices services)
        : bridge(AppBridge::ScriptRunner {}, AppBridge::Callbacks {}), context(bridge, std::move(services))
    {
        bridge.setPushTap([](const Json& message) { printLine(Json {{"event", message}}); });
    }

    AppBridge bridge;
    HandlerContext context;  // after the bridge, which it refers to

    // Starts the reader once the log store is open, as the shell opens its window then.
    void startReading()
    {
        if (m_reading)
            return;
        m_reading = true;
        // Blocking reads stay off the event loop; each line is handed to it in order.
        std::thread([this] {
            std::string line;
            while (std::getline(std::cin, line))
                QMetaObject::invokeMethod(
                    this, [this, line] { onLine(line); }, Qt::QueuedConnection);
            QMetaObject::invokeMethod(
                this, [this] { onEnd(); }, Qt::QueuedConnection);
        }).detach();
    }

    // Start-up has finished (or failed, or kStartupHold has passed): held calls run, in order.
    void releaseHeld()
    {
        m_startupOver = true;
        while (!m_held.empty()) {
            auto [id, line] = std::move(m_held.front());
            m_held.pop_front();
            startCall(id, std::move(line));
        }
    }

    void callFinished(int id, Json outcome)
    {
        Json line = Json::object();
        line["id"] = id;
        line.update(outcome);
        printLine(line);
        --m_inFlight;
        finishIfDone();
    }

private:
    void onLine(const std::string& line);
    void startCall(int id, std::string line);
    void onEnd()
    {
        m_ended = true;
        finishIfDone();
    }
    void finishIfDone()
    {
        if (m_ended && m_inFlight == 0)
            QCoreApplication::exit(0);
    }

    bool m_reading = false;
    bool m_ended = false;
    int m_lineNumber = 0;
    int m_inFlight = 0;  // held calls included
    bool m_startupOver = false;
    std::deque<std::pair<int, std::string>> m_held;
};

QCoro::Task<> runCall(BridgeTool* tool, int id, std::string line)
{
    Json outcome;
    try {
        auto args = parseJson(line);
        if (!args)
            throw FormatError("a call must be one line of JSON");
        if (!args->is_array())
            throw TypeError("a call must be the JSON array of the handler's arguments");
        Json answer = co_await dispatch(tool->context, std::move(*args));
        outcome = Json {{"answer", std::move(answer)}};
    } catch (...) {
        outcome = Json {{"failure", errorText(std::current_exception())}};
    }
    tool->callFinished(id, std::move(outcome));
}

void BridgeTool::onLine(const std::string& line)
{
    const int id = ++m_lineNumber;
    if (line.find_first_not_of(" \t\r") == std::string::npos)
        return;
    ++m_inFlight;
    if (m_startupOver)
        startCall(id, line);
    else
        m_held.emplace_back(id, line);
}

void BridgeTool::startCall(int id, std::string line) { startDetached(runCall(this, id, std::move(line))); }

QCoro::Task<> startServices(CoreServices* core, BridgeTool* tool)
{
    try {
        co_await core->start(StartupHooks {.showRootView = [tool] { tool->startReading(); }});
    } catch (...) {
        reportError(QStringLiteral("Uncaught"), std::current_exception());
    }
    // Calls are still answered when start-up failed before the services came up.
    tool->startReading();
    tool->releaseHeld();
}

}  // namespace

int main(int argc, char* argv[])
{
    allocator::configure();
    const CommandLine command = parseCommandLine(
        argumentsOf(argc, argv),
        CommandLineForm {
            .program = QStringLiteral("appshell-bridge"),
            .synopsis = QStringLiteral("< calls"),
            .description = QStringLiteral(
                "Each input line is one call: the JSON array of the AppBridge handler's arguments,\n"
                "e.g. [{\"action\":\"GET_DEVICE_TYPE\"}]. Each outcome is printed as one line:\n"
                "{\"id\":n,\"answer\":...}, {\"id\":n,\"failure\":\"text\"} or {\"event\":...}, where n is\n"
                "the call's line number. Exits 0 when the input has ended and every call has finished,\n"
                "2 when another appshell process uses the data folder."),
        });
    if (command.exitCode)
        return command.print();
    captureLaunchEnvironment();
    installCaptureHooks();
    GuardedApplication<QCoreApplication> app(argc, argv);
    settings::applyApplicationIdentity();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // The shell's data folder is the shell's while it runs (and the other way round). A folder
    // that cannot be made is left to start-up, which reports why.
    {
        SingleInstance folder(InstanceAddress::forThisProcess());
        if (folder.claimLockOnly() == SingleInstance::Claim::secondary) {
            std::fprintf(stderr, "appshell-bridge: the data folder %s is in use by another appshell process\n",
                         qPrintable(folder.address().dataFolder));
            return 2;
        }
    }
    installTerminationSignals();

    // The process's services, in their one order (app/core_services.h); without a window there
    // is no Save As dialog.
    CoreServices core(PlatformServices::native(settings::appId()), LogStore::instance(),
                      CoreServices::Options::fromSettings());
    const std::unique_ptr<SaveDialog> noDialog = SaveDialog::unavailable();
    BridgeTool tool(core.handlerServices(*noDialog));
    QTimer::singleShot(kStartupHold, &tool, [&tool] { tool.releaseHeld(); });
    startDetached(startServices(&core, &tool));
    const int code = app.exec();
    // Ends here, log store flushed, without unwinding under the reader thread, which may still
    // be blocked on input when a signal ended the loop.
    exitProcess(code);
}
