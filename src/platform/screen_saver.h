// Keeping the display on: the desktop's screen saver is told to stay off until released.
#pragma once

#include <QString>
#include <cstdint>

namespace appshell {

class ScreenSaver {
public:
    virtual ~ScreenSaver() = default;
    // Keeps the display on until uninhibit(cookie). Throws NativeChannelError("UNAVAILABLE")
    // when the desktop offers no screen saver control.
    virtual uint32_t inhibit(const QString& application, const QString& reason) = 0;
    virtual void uninhibit(uint32_t cookie) = 0;

    // The desktop's (freedesktop ScreenSaver on the session bus).
    static ScreenSaver& instance();
};

}  // namespace appshell
