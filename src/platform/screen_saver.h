// Keeping the display on: the desktop's screen saver is told to stay off until released.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <cstdint>
#include <memory>

namespace appshell {

class ScreenSaver {
public:
    virtual ~ScreenSaver() = default;
    // Keeps the display on until uninhibit(cookie). Throws NativeChannelError("UNAVAILABLE")
    // when the desktop offers no screen saver control. Both wait for the desktop's answer
    // without blocking the event loop.
    virtual QCoro::Task<uint32_t> inhibit(QString application, QString reason) = 0;
    virtual QCoro::Task<> uninhibit(uint32_t cookie) = 0;

    // The desktop's (freedesktop ScreenSaver on the session bus).
    static std::unique_ptr<ScreenSaver> create();
};

}  // namespace appshell
