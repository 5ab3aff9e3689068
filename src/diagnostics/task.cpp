/*
 * Wraps a coroutine so that any exception escaping it is reported as an "Uncaught" error rather
 * than lost.
 */
#include "diagnostics/task.h"

#include "diagnostics/error_report.h"

namespace appshell {

namespace {
QCoro::Task<> guarded(QCoro::Task<> task)
{
    try {
        co_await std::move(task);
    } catch (...) {
        reportError(QStringLiteral("Uncaught"), std::current_exception());
    }
}
}  // namespace

void startDetached(QCoro::Task<> task) { guarded(std::move(task)); }

}  // namespace appshell
