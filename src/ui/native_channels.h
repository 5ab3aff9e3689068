// The window's native sides of "window_channel" (full screen), "wakelock_channel" (keep the
// display on through the freedesktop screensaver inhibition over D-Bus) and
// "device_security_channel" (free storage, display count, monitor diagonal).
#pragma once

#include "common/json.h"
#include "platform/wake_lock.h"

#include <QCoro/QCoroTask>
#include <QString>

class QWidget;

namespace appshell {

class DiskSpace;
class MethodChannels;
class ScreenSaver;

class NativeChannels {
public:
    NativeChannels(QWidget* window, MethodChannels& channels, ScreenSaver& screenSaver, DiskSpace& diskSpace);
    ~NativeChannels();

    // Installs the three sides in `channels` (and removes them on destruction).
    void install();

    Json window(const std::string& method, const Json& argument);
    QCoro::Task<Json> wakelock(std::string method, Json argument);
    Json deviceSecurity(const std::string& method, const Json& argument);

    // Diagonal in inches of a screen of this physical size in millimetres.
    static double diagonalInches(double widthMm, double heightMm);

private:
    QWidget* m_window;
    MethodChannels& m_channels;
    DiskSpace& m_diskSpace;
    WakeLock m_wakeLock;
    bool m_installed = false;
};

}  // namespace appshell
