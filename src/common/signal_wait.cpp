#include "common/signal_wait.h"

#include <utility>

namespace appshell::detail {

SignalWait::SignalWait(std::chrono::milliseconds limit)
{
    if (limit.count() < 0)
        return;
    m_limit.setSingleShot(true);
    QObject::connect(&m_limit, &QTimer::timeout, this, [this] { settle(false); });
    m_limit.start(limit);
}

void SignalWait::settle(bool signalled)
{
    if (m_settled)
        return;
    m_settled = true;
    m_signalled = signalled;
    m_limit.stop();
    // Nothing of this object is touched after the resume: the coroutine may end the wait with it.
    if (const std::coroutine_handle<> waiter = std::exchange(m_waiter, {}))
        waiter.resume();
}

}  // namespace appshell::detail
