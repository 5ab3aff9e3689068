/*
 * Answers three method channels for the window. Each handler checks the method name, throws a
 * NativeChannelError with a code string for an unknown method or a bad argument, and otherwise
 * returns a Json result. install registers handlers that capture this, and the destructor removes
 * them only if install ran. The window and device handlers answer synchronously. The wake-lock
 * handler is a coroutine that answers true only after its WakeLock call resumes.
 */
#include "ui/native_channels.h"

#include "common/settings.h"
#include "platform/disk_space.h"
#include "platform/method_channels.h"
#include "platform/screen_saver.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <cmath>

namespace appshell {

namespace {

// Throws rather than returns, so callers see UNIMPLEMENTED naming the channel and method; being
// noreturn also lets deviceSecurity end after its last check without a return.
[[noreturn]] void unknownMethod(const std::string& channel, const std::string& method)
{
    throw NativeChannelError("UNIMPLEMENTED", channel + " has no method " + method);
}

}  // namespace

NativeChannels::NativeChannels(QWidget* window, MethodChannels& channels, ScreenSaver& screenSaver,
                               DiskSpace& diskSpace)
    : m_window(window), m_channels(channels), m_diskSpace(diskSpace), m_wakeLock(screenSaver)
{
}

NativeChannels::~NativeChannels()
{
    // The handlers hold this, so clearing them stops later calls from reaching a destroyed object;
    // before install nothing was set, so nothing needs clearing.
    if (!m_installed)
        return;
    for (const char* channel : {kWindowChannel, kWakelockChannel, kDeviceSecurityChannel})
        m_channels.setHandler(channel, {});
}

void NativeChannels::install()
{
    m_installed = true;
    MethodChannels& channels = m_channels;
    channels.setSyncHandler(kWindowChannel, [this](const std::string& m, const Json& a) { return window(m, a); });
    // Registered through setHandler rather than setSyncHandler because the handler returns a Task
    // that finishes only after the wake-lock call resumes.
    channels.setHandler(kWakelockChannel,
                        [this](std::string m, Json a) { return wakelock(std::move(m), std::move(a)); });
    channels.setSyncHandler(kDeviceSecurityChannel,
                            [this](const std::string& m, const Json& a) { return deviceSecurity(m, a); });
}

Json NativeChannels::window(const std::string& method, const Json& argument)
{
    if (method != "setFullscreen")
        unknownMethod(kWindowChannel, method);
    if (!argument.is_boolean())
        throw NativeChannelError("INVALID_ARGUMENT", "setFullscreen takes a boolean");
    // With no window, the request is declined with false instead of an error.
    if (!m_window)
        return false;
    // Only the full-screen bit changes, so other window-state flags are kept as they were.
    if (argument.get<bool>())
        m_window->setWindowState(m_window->windowState() | Qt::WindowFullScreen);
    else
        m_window->setWindowState(m_window->windowState() & ~Qt::WindowFullScreen);
    return true;
}

QCoro::Task<Json> NativeChannels::wakelock(std::string method, Json)
{
    if (method != "enableWakelock" && method != "disableWakelock")
        unknownMethod(kWakelockChannel, method);
    // The bus answers asynchronously; the event loop runs on meanwhile.
    if (method == "enableWakelock")
        co_await m_wakeLock.enable(QCoreApplication::applicationName(),
                                   QStringLiteral("The application keeps the display on"));
    else
        co_await m_wakeLock.disable();
    co_return true;
}

double NativeChannels::diagonalInches(double widthMm, double heightMm) { return std::hypot(widthMm, heightMm) / 25.4; }

Json NativeChannels::deviceSecurity(const std::string& method, const Json&)
{
    if (method == "getDisplayCount")
        return int(QGuiApplication::screens().size());
    if (method == "getAvailableStorageMB") {
        const std::optional<qint64> bytes = m_diskSpace.availableBytes(settings::appSupportDir());
        if (!bytes)
            throw NativeChannelError("UNAVAILABLE", "Cannot read the data folder's file system");
        // Integer division rounds down to whole mebibytes: 1,610,612,736 bytes gives 1536.
        return *bytes / (1024 * 1024);
    }
    if (method == "getMonitorDiagonalInches") {
        // Prefers the screen the window is on, and falls back to the primary screen when there is
        // no window or the window has no screen.
        QScreen* screen = m_window && m_window->screen() ? m_window->screen() : QGuiApplication::primaryScreen();
        if (!screen)
            throw NativeChannelError("UNAVAILABLE", "No screen");
        const QSizeF size = screen->physicalSize();
        // A screen that reports no physical size answers null rather than an error, so callers can
        // tell an unknown size from a failure.
        if (size.width() <= 0 || size.height() <= 0)
            return nullptr;
        return diagonalInches(size.width(), size.height());
    }
    unknownMethod(kDeviceSecurityChannel, method);
}

}  // namespace appshell
