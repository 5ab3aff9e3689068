// Shared helpers for unit tests: temporary data folders, log capture, waiting on tasks.
#pragma once

#include "app/logger.h"

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QStringList>
#include <QTemporaryDir>
#include <exception>
#include <functional>
#include <optional>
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

namespace detail {
// QCoro::waitFor (0.8) never returns when the task fails: its inner coroutine ends by throwing
// and the loop it runs is never told to quit. This one keeps the failure and always quits.
template <typename T>
QCoro::Task<> settle(QCoro::Task<T> task, std::optional<T>* value, std::exception_ptr* error, bool* done,
                     QEventLoop* loop)
{
    try {
        value->emplace(co_await std::move(task));
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}

inline QCoro::Task<> settleVoid(QCoro::Task<> task, std::exception_ptr* error, bool* done, QEventLoop* loop)
{
    try {
        co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}
}  // namespace detail

// Runs the event loop until `task` ends and returns its value (rethrows its failure).
template <typename T>
T run(QCoro::Task<T> task)
{
    QEventLoop loop;
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    auto settled = detail::settle(std::move(task), &value, &error, &done, &loop);
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}
inline void run(QCoro::Task<> task)
{
    QEventLoop loop;
    std::exception_ptr error;
    bool done = false;
    auto settled = detail::settleVoid(std::move(task), &error, &done, &loop);
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
}

// Spins the event loop until `done` or the time-out; returns `done()`.
bool spinUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// The "HH:mm:ss.zzz " prefix pattern.
bool hasTimestampPrefix(const QString& line);

}  // namespace appshell::test
