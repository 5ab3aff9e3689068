/*
 * Formats log lines as timestamp, tag, level label and message and hands them to a replaceable
 * sink. The default sink forwards each line to the store sink when one is set and copies it to
 * stderr when the setting asks for it. Both sinks live in function-local statics, so they exist
 * before their first use.
 */
#include "common/logger.h"

#include "common/errors.h"
#include "common/settings.h"

#include <cstdio>
#include <ctime>
#include <sys/time.h>

namespace appshell {

QLatin1StringView levelLabel(LogLevel level)
{
    switch (level) {
    case LogLevel::debug: return QLatin1StringView("DBG");
    case LogLevel::info: return QLatin1StringView("INF");
    case LogLevel::success: return QLatin1StringView("OK ");
    case LogLevel::warn: return QLatin1StringView("WRN");
    case LogLevel::error: return QLatin1StringView("ERR");
    }
    return QLatin1StringView("???");
}

QString logTimestamp()
{
    // Formatting a local time is the expensive part of a log line; the broken-down time is
    // kept for the current second and only the milliseconds change within it.
    thread_local time_t cachedSecond = -1;
    // Eight characters plus the terminator, cached per thread so that threads never share the
    // cache.
    thread_local char hms[9] = {};
    timeval tv {};
    gettimeofday(&tv, nullptr);
    if (tv.tv_sec != cachedSecond) {
        tm local {};
        localtime_r(&tv.tv_sec, &local);
        // Each field is taken modulo 100 so it always prints as exactly two digits and the text
        // fits the buffer.
        std::snprintf(hms, sizeof hms, "%02u:%02u:%02u", unsigned(local.tm_hour) % 100u, unsigned(local.tm_min) % 100u,
                      unsigned(local.tm_sec) % 100u);
        cachedSecond = tv.tv_sec;
    }
    // tv_usec stays below one million, so ms runs from 0 to 999; 45678 microseconds gives 45,
    // written as 045.
    const int ms = int(tv.tv_usec / 1000);
    char out[13];
    std::memcpy(out, hms, 8);
    out[8] = '.';
    out[9] = char('0' + ms / 100);
    out[10] = char('0' + ms / 10 % 10);
    out[11] = char('0' + ms % 10);
    out[12] = 0;
    return QString::fromLatin1(out, 12);
}

QString formatLogLine(QLatin1StringView tagText, LogLevel level, const QString& message)
{
    QString line;
    // 12 for the timestamp, 1 for the space, and 7 for " [", the three-character label and "] ".
    line.reserve(12 + 1 + tagText.size() + 7 + message.size());
    line += logTimestamp();
    line += u' ';
    line += tagText;
    line += QLatin1StringView(" [");
    line += levelLabel(level);
    line += QLatin1StringView("] ");
    line += message;
    return line;
}

void Logger::log(LogLevel level, const QString& message) const { writeLogLine(formatLogLine(tag(), level, message)); }

void Logger::error(const QString& message, const QString& errorText) const
{
    log(LogLevel::error, message + QStringLiteral(": ") + errorText);
}

void Logger::error(const QString& message, const std::exception& error) const
{
    this->error(message, QString::fromStdString(error.what()));
}

void Logger::error(const QString& message, const std::exception_ptr& error) const
{
    this->error(message, errorTextQ(error));
}

void Logger::banner(const QString& text) const
{
    // Banners carry no level label.
    writeLogLine(logTimestamp() + QStringLiteral(" --- ") + tag() + QStringLiteral(": ") + text
                 + QStringLiteral(" ---"));
}

namespace {
LogSink& storeSink()
{
    static LogSink current;
    return current;
}

void defaultSink(const QString& line)
{
    // An empty store sink, before setStoreSink is called, is skipped, so lines are then only
    // mirrored.
    if (const LogSink& store = storeSink())
        store(line);
    // The setting is read once, at the first line through the default sink; later changes have no
    // effect.
    static const bool mirror = settings::logToStderr();
    if (mirror) {
        const QByteArray bytes = line.toUtf8();
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
        std::fputc('\n', stderr);
    }
}

LogSink& sink()
{
    // A sink set by setLogSink bypasses both the store sink and the mirror until resetLogSink
    // restores this one.
    static LogSink current = defaultSink;
    return current;
}
}  // namespace

void setLogSink(LogSink s) { sink() = std::move(s); }
void resetLogSink() { sink() = defaultSink; }
void setStoreSink(LogSink s) { storeSink() = std::move(s); }
void writeLogLine(const QString& line) { sink()(line); }

}  // namespace appshell
