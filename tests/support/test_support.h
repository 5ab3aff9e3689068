// Shared helpers for unit tests: temporary data folders, log capture, waiting on tasks.
#pragma once

#include "app/logger.h"

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <exception>
#include <optional>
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
// (QCoro::waitFor never returns when the task throws, so the failure is caught here.)
template <typename T>
T run(QCoro::Task<T> task)
{
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    QEventLoop loop;
    auto body = [](QCoro::Task<T> inner, std::optional<T>& value, std::exception_ptr& failure, bool& finished,
                    QEventLoop& waiting) -> QCoro::Task<> {
        try {
            value.emplace(co_await std::move(inner));
        } catch (...) {
            failure = std::current_exception();
        }
        finished = true;
        waiting.quit();
    };
    QCoro::Task<> running = body(std::move(task), result, error, done, loop);
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}
void run(QCoro::Task<> task);

// Spins the event loop until `done` or the time-out; returns `done()`.
bool spinUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// The "HH:mm:ss.zzz " prefix pattern.
bool hasTimestampPrefix(const QString& line);

}  // namespace appshell::test
