/*
 * Keeps at most one screen saver inhibition, using a State shared with every enable and disable
 * call still running. While enable waits for its cookie, a disable only sets releaseWanted. Once
 * the cookie arrives, enable releases it itself instead of keeping it.
 */
#include "platform/wake_lock.h"

#include "platform/screen_saver.h"

#include <exception>

namespace appshell {

namespace {
[[noreturn]] void rethrow(const std::exception_ptr& failure) { std::rethrow_exception(failure); }
}  // namespace

WakeLock::WakeLock(ScreenSaver& screenSaver) : m_screenSaver(screenSaver) {}

QCoro::Task<> WakeLock::enable(QString application, QString reason)
{
    // This copy keeps the state alive if the WakeLock is destroyed while the call is suspended.
    const std::shared_ptr<State> state = m_state;
    ScreenSaver& screenSaver = m_screenSaver;
    // A later enable cancels any release that was asked for earlier.
    state->releaseWanted = false;
    if (state->cookie || state->inhibiting)
        co_return;
    state->inhibiting = true;
    uint32_t cookie = 0;
    std::exception_ptr failure;
    try {
        QCoro::Task<uint32_t> call = screenSaver.inhibit(std::move(application), std::move(reason));
        cookie = co_await std::move(call);
    } catch (...) {
        failure = std::current_exception();
    }
    state->inhibiting = false;
    if (failure) {
        // A failed inhibit leaves nothing to release, so a pending release is dropped.
        state->releaseWanted = false;
        rethrow(failure);
    }
    if (!state->releaseWanted) {
        state->cookie = cookie;
        co_return;
    }
    // Disabled while the inhibition was on its way.
    state->releaseWanted = false;
    QCoro::Task<> release = screenSaver.uninhibit(cookie);
    co_await std::move(release);
}

QCoro::Task<> WakeLock::disable()
{
    const std::shared_ptr<State> state = m_state;
    if (state->inhibiting) {
        state->releaseWanted = true;
        co_return;
    }
    const std::optional<uint32_t> cookie = std::exchange(state->cookie, std::nullopt);
    if (!cookie)
        co_return;
    QCoro::Task<> release = m_screenSaver.uninhibit(*cookie);
    co_await std::move(release);
}

}  // namespace appshell
