// Error records, the panic file and the capture of everything printed through Qt's message
// handler. These hooks never let a failure of their own reach the caller.
#pragma once

#include <QString>
#include <exception>
#include <functional>

namespace appshell {

// The one-word source of error records for errors that Qt itself reports (qCritical/qFatal).
inline constexpr QLatin1StringView kFrameworkErrorLabel("QtError");

enum class Echo { no, yes };

// Writes "{time} {source} [ERR] {error}{stack part}" to the log store, forces at most one
// flush per second, writes the panic file while the store is not open, and echoes
// "✗ {source} [ERR] ..." to stderr when asked.
void reportError(const QString& source, const QString& error, const QString& stack = {}, Echo echo = Echo::yes);
void reportError(const QString& source, const std::exception_ptr& error, Echo echo = Echo::yes);

// "qx_app_panic.log" in the system temp dir.
QString panicFilePath();
// Appends one record and "\n" to the panic file and syncs it. The temp folder is shared, so
// the file is opened without following a link and written only when it belongs to us.
void appendPanicFile(const QString& record);

// Installs the Qt message handler (print capture and framework errors) and the terminate
// handler (platform errors). Called once, first thing at start.
void installCaptureHooks();

// Removes ESC "[" [0-9;]* "m" sequences.
QString stripAnsi(const QString& text);

// Appends one "Console [PRN]" line unless the capture guard is on.
void captureConsoleLine(const QString& text);

// The monotonic clock, in nanoseconds, that spaces the flushes errors force. An empty function
// means the steady clock. Setting it also forgets when the last error forced a flush.
using MonotonicClock = std::function<qint64()>;
void setErrorFlushClock(MonotonicClock clock);

}  // namespace appshell
