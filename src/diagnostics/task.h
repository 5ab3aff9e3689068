// Fire-and-forget tasks. Only entry points (a bridge call, a timer slot, start-up) start a task
// without awaiting it, and always through startDetached, so that nothing that escapes is lost.
#pragma once

#include <QCoro/QCoroTask>

namespace appshell {

// Runs `task` to its end without anyone awaiting it. An exception that escapes it becomes an
// "Uncaught" error record.
void startDetached(QCoro::Task<> task);

template <typename T>
void startDetached(QCoro::Task<T> task)
{
    startDetached([](QCoro::Task<T> inner) -> QCoro::Task<> { co_await std::move(inner); }(std::move(task)));
}

}  // namespace appshell
