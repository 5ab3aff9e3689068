// Ending the process without losing log lines: the log store's buffer is written first.
#pragma once

#include <functional>

namespace appshell {

// Routes SIGTERM and SIGINT into the event loop; `onSignal` runs there (default: flush the log
// store and quit the application).
void installTerminationSignals(std::function<void()> onSignal = {});

// Flushes the log store synchronously, then ends the process with `code` at once.
[[noreturn]] void exitProcess(int code);

}  // namespace appshell
