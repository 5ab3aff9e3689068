/*
 * Implements the log capture, the event-loop wait and the time-stamp check declared in the header.
 * bodies relies on hasTimestampPrefix to strip the prefix only from lines that carry it.
 */
#include "support/test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>

namespace appshell::test {

LogCapture::LogCapture()
{
    setLogSink([this](const QString& line) { m_lines << line; });
}

LogCapture::~LogCapture() { resetLogSink(); }

QStringList LogCapture::bodies() const
{
    QStringList out;
    for (const QString& line : m_lines)
        out << (hasTimestampPrefix(line) ? line.mid(13) : line);
    return out;
}

bool spinUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // Events are processed for up to 20 ms at a time, with a 1 ms sleep between rounds. done is
    // asked once more after the time-out, so a result that arrives at the last moment still
    // counts.
    while (!done() && timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return done();
}

bool hasTimestampPrefix(const QString& line)
{
    static const QRegularExpression pattern(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d "));
    return pattern.match(line).hasMatch();
}

}  // namespace appshell::test
