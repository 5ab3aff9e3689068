// Services the device actions reach that are wired in by start-up (or replaced by tests):
// the local file server's address, the app-link service's browser opener and the end of the
// process.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>

namespace appshell::bridge_hooks {

// "https://localhost:<port>" once the local file server listens, nullopt before. Start-up
// installs the server's baseUrl here; without a source the answer is nullopt.
using LocalServerUrlSource = std::function<std::optional<QString>()>;
void setLocalServerUrlSource(LocalServerUrlSource source);
std::optional<QString> localServerUrl();

// The app-link service's native way to open a URL in the browser (canOpenInBrowser and
// openInBrowser). Without one, LAUNCH_URL uses the URL launcher.
struct BrowserOpener {
    std::function<bool()> canOpenInBrowser;
    std::function<QCoro::Task<bool>(QUrl url)> openInBrowser;
};
void setBrowserOpener(BrowserOpener opener);
const BrowserOpener& browserOpener();

// How EXIT_APP waits and ends the process. The defaults are a single-shot timer on the event
// loop and exitProcess (log store flushed first).
struct ProcessExit {
    std::function<void(std::chrono::milliseconds delay, std::function<void()> then)> schedule;
    std::function<void(int code)> end;
};
void setProcessExit(ProcessExit exit);
const ProcessExit& processExit();
void resetProcessExit();

}  // namespace appshell::bridge_hooks
