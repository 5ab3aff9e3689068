// Shared helpers for unit tests: temporary data folders, log capture, waiting on tasks.
#pragma once

#include "app/logger.h"

#include <QCoro/QCoroTask>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>

namespace appshell::test {

// Replaces the log sink for the lifetime of the object and keeps every line.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    const QStringList& lines() const { return m_lines; }
    // Lines with the 12-character time stamp and its space removed.
    QStringList bodies() const;
    bool containsBody(const QString& body) const { return bodies().contains(body); }
    void clear() { m_lines.clear(); }

private:
    QStringList m_lines;
};

// Runs the event loop until `task` ends and returns its value (rethrows its failure).
template <typename T>
T run(QCoro::Task<T> task)
{
    return QCoro::waitFor(std::move(task));
}
inline void run(QCoro::Task<> task) { QCoro::waitFor(std::move(task)); }

// Spins the event loop until `done` or the time-out; returns `done()`.
bool spinUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// The "HH:mm:ss.zzz " prefix pattern.
bool hasTimestampPrefix(const QString& line);

}  // namespace appshell::test
