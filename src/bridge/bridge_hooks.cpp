/*
 * Keeps three process-wide hooks, each in a function-local static that is built on first use, so
 * every setter and getter shares one instance whatever the static initialisation order. The
 * server-URL source starts empty and the browser opener starts with both functions empty. The exit
 * hooks start as the Qt timer and exitProcess defaults, which resetProcessExit restores after a
 * test has replaced them.
 */
#include "bridge/bridge_hooks.h"

#include "diagnostics/orderly_exit.h"

#include <QCoreApplication>
#include <QTimer>

namespace appshell::bridge_hooks {

namespace {
LocalServerUrlSource& serverUrlSource()
{
    static LocalServerUrlSource source;
    return source;
}

BrowserOpener& opener()
{
    static BrowserOpener current;
    return current;
}

ProcessExit defaultExit()
{
    return ProcessExit {
        .schedule = [](std::chrono::milliseconds delay,
                       std::function<void()> then) { QTimer::singleShot(delay, QCoreApplication::instance(), std::move(then)); },
        .end = [](int code) { exitProcess(code); },
    };
}

ProcessExit& exitHooks()
{
    static ProcessExit current = defaultExit();
    return current;
}
}  // namespace

void setLocalServerUrlSource(LocalServerUrlSource source) { serverUrlSource() = std::move(source); }

std::optional<QString> localServerUrl()
{
    const auto& source = serverUrlSource();
    // An empty source, whether never set or set to an empty function, answers nullopt instead of
    // throwing std::bad_function_call.
    return source ? source() : std::nullopt;
}

void setBrowserOpener(BrowserOpener o) { opener() = std::move(o); }
const BrowserOpener& browserOpener() { return opener(); }

void setProcessExit(ProcessExit exit) { exitHooks() = std::move(exit); }
const ProcessExit& processExit() { return exitHooks(); }
void resetProcessExit() { exitHooks() = defaultExit(); }

}  // namespace appshell::bridge_hooks
