// Awaiting one emission of a Qt signal from a coroutine.
//
//     const bool came = co_await nextSignal(sender, &Sender::changed, 5s);
//
// The coroutine resumes once: at the signal's next emission, when the time limit passes, or when
// the sender is destroyed, whichever comes first. The signal's arguments are not kept; read the
// state they describe from the sender.
//
// Why not QCoro's own signal awaiter: it resumes from a queued call whose receiver is the sender,
// so a second emission queued before the first is handled (two D-Bus calls in one pass of the
// event loop, two reads on a socket) reaches the awaiter after the coroutine has gone on, and
// resumes it a second time or touches the freed awaiter. Here the queued calls go to an object
// of the wait itself, which takes only the first and takes its queue with it when it ends.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <coroutine>

namespace appshell {

namespace detail {

// One wait. Its connections and its timer are its own, so they end with it, and so do the queued
// emissions not yet delivered.
class SignalWait final : public QObject {
public:
    explicit SignalWait(std::chrono::milliseconds limit);

    // The first call ends the wait and resumes the waiting coroutine; later ones do nothing.
    void settle(bool signalled);

    struct Awaiter {
        SignalWait* wait;
        bool await_ready() const noexcept { return wait->m_settled; }
        void await_suspend(std::coroutine_handle<> waiter) noexcept { wait->m_waiter = waiter; }
        bool await_resume() const noexcept { return wait->m_signalled; }
    };
    Awaiter operator co_await() { return Awaiter {this}; }

private:
    QTimer m_limit;
    std::coroutine_handle<> m_waiter;
    bool m_settled = false;
    bool m_signalled = false;
};

}  // namespace detail

// True when the signal came; false on the time limit or when the sender is (or was already) gone.
// A negative limit waits without one.
template <typename Sender, typename Signal>
QCoro::Task<bool> nextSignal(Sender* sender, Signal signal,
                             std::chrono::milliseconds limit = std::chrono::milliseconds(-1))
{
    if (!sender)
        co_return false;
    detail::SignalWait wait(limit);
    // Queued: the emitter's own code finishes before the waiting coroutine goes on. The slot takes
    // none of the signal's arguments (a queued QPrivateSignal arrives as a null reference).
    QObject::connect(
        sender, signal, &wait, [&wait] { wait.settle(true); }, Qt::QueuedConnection);
    QObject::connect(
        sender, &QObject::destroyed, &wait, [&wait] { wait.settle(false); }, Qt::QueuedConnection);
    co_return co_await wait;
}

}  // namespace appshell
