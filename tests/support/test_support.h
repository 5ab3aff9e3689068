// Shared helpers for unit tests: temporary data folders, log capture, waiting on tasks.
#pragma once

#include "common/logger.h"

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QStringList>
#include <QTemporaryDir>
#include <exception>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <variant>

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
struct RunState {
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
};

template <typename T>
QCoro::Task<> runInto(QCoro::Task<T> task, RunState* state, std::optional<T>* result)
{
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(task);
        else
            result->emplace(co_await std::move(task));
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    state->loop.quit();
}
}  // namespace detail

// Runs the event loop until `task` ends and returns its value, rethrowing its failure.
// (QCoro::waitFor would hang on a failure.)
template <typename T>
T run(QCoro::Task<T> task)
{
    detail::RunState state;
    std::optional<T> result;
    detail::runInto(std::move(task), &state, &result);
    if (!state.done)
        state.loop.exec();
    if (state.error)
        std::rethrow_exception(state.error);
    return std::move(*result);
}

inline void run(QCoro::Task<> task)
{
    detail::RunState state;
    [](QCoro::Task<> t, detail::RunState* st) -> QCoro::Task<> {
        try {
            co_await std::move(t);
        } catch (...) {
            st->error = std::current_exception();
        }
        st->done = true;
        st->loop.quit();
    }(std::move(task), &state);
    if (!state.done)
        state.loop.exec();
    if (state.error)
        std::rethrow_exception(state.error);
}

// Spins the event loop until `done` or the time-out; returns `done()`.
bool spinUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// The "HH:mm:ss.zzz " prefix pattern.
bool hasTimestampPrefix(const QString& line);

}  // namespace appshell::test

// Readable gtest output for Qt strings.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList& list, std::ostream* os)
{
    *os << '[' << list.join("\", \"").toStdString() << ']';
}
