// Keeping the display on for the page ("wakelock_channel"): one inhibition of the screen saver at
// most, whatever order enable and disable calls arrive and finish in.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

namespace appshell {

class ScreenSaver;

class WakeLock {
public:
    explicit WakeLock(ScreenSaver& screenSaver);

    // Inhibits the screen saver unless it is already (or being) inhibited. Throws what the
    // screen saver throws.
    QCoro::Task<> enable(QString application, QString reason);
    // Releases the inhibition. A release asked for while the inhibition is on its way happens as
    // soon as it arrives.
    QCoro::Task<> disable();

    bool held() const { return m_state->cookie.has_value(); }

private:
    // Shared with the calls in flight, which may finish after this object is gone.
    struct State {
        std::optional<uint32_t> cookie;
        bool inhibiting = false;
        bool releaseWanted = false;
    };

    ScreenSaver& m_screenSaver;
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace appshell
