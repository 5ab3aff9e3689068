// The tagged logger. Every line goes into the encrypted log store; nothing is printed (unless
// APPSHELL_LOG_STDERR=1 mirrors the stored lines to stderr).
#pragma once

#include <QString>
#include <exception>
#include <functional>

namespace appshell {

enum class LogLevel { debug, info, success, warn, error };

// Three-character label of a level: "DBG", "INF", "OK ", "WRN", "ERR".
QLatin1StringView levelLabel(LogLevel level);

// Local wall-clock time as HH:mm:ss.zzz.
QString logTimestamp();

// "{time} {tag} [{label}] {message}".
QString formatLogLine(QLatin1StringView tag, LogLevel level, const QString& message);

class Logger {
public:
    constexpr explicit Logger(const char* tag) : m_tag(tag) {}

    QLatin1StringView tag() const { return QLatin1StringView(m_tag); }

    void debug(const QString& message) const { log(LogLevel::debug, message); }
    void info(const QString& message) const { log(LogLevel::info, message); }
    void success(const QString& message) const { log(LogLevel::success, message); }
    void warn(const QString& message) const { log(LogLevel::warn, message); }
    void error(const QString& message) const { log(LogLevel::error, message); }
    // "message: error text".
    void error(const QString& message, const QString& errorText) const;
    void error(const QString& message, const std::exception& error) const;
    void error(const QString& message, const std::exception_ptr& error) const;

    // "{time} --- {tag}: {text} ---"
    void banner(const QString& text) const;

    void log(LogLevel level, const QString& message) const;

private:
    const char* m_tag;
};

// Lines may be logged from any thread. Where finished lines go. The default sink hands them to the store sink (and
// mirrors them to stderr when asked); tests replace the whole sink to read what was logged.
using LogSink = std::function<void(const QString& line)>;
void setLogSink(LogSink sink);
// Back to the default sink.
void resetLogSink();
// Where the default sink keeps lines. The capture hooks, which every program installs first,
// point it at the log store; until then lines are only mirrored.
void setStoreSink(LogSink sink);
// Hands one finished line to the sink. Callable from any thread; the sinks are set from the
// main thread while no other thread logs.
void writeLogLine(const QString& line);

}  // namespace appshell
