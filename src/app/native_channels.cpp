/*
 * Answers three method channels of the page with desktop actions: full screen for the window, a
 * screen-saver inhibit over the D-Bus session bus for the wakelock, and display count, free
 * storage and monitor size for device security. install registers one synchronous handler per
 * channel on the shared MethodChannels, and the destructor clears them only if install ran.
 * Unknown methods and bad arguments throw NativeChannelError with a code string. The inhibit
 * cookie is the only state kept between calls.
 */
#include "app/native_channels.h"

#include "common/settings.h"
#include "platform/method_channels.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QGuiApplication>
#include <QScreen>
#include <QStorageInfo>
#include <QWidget>
#include <cmath>

namespace appshell {

namespace {

const QString kService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kPath = QStringLiteral("/org/freedesktop/ScreenSaver");
constexpr int kDbusTimeoutMs = 3000;

[[noreturn]] void unknownMethod(const std::string& channel, const std::string& method)
{
    throw NativeChannelError("UNIMPLEMENTED", channel + " has no method " + method);
}

}  // namespace

NativeChannels::NativeChannels(QWidget* window) : m_window(window) {}

NativeChannels::~NativeChannels()
{
    if (!m_installed)
        return;
    // The handlers capture this, so they are removed before the object goes away.
    for (const char* channel : {kWindowChannel, kWakelockChannel, kDeviceSecurityChannel})
        MethodChannels::instance().setHandler(channel, {});
}

void NativeChannels::install()
{
    m_installed = true;
    MethodChannels& channels = MethodChannels::instance();
    channels.setSyncHandler(kWindowChannel, [this](const std::string& m, const Json& a) { return window(m, a); });
    channels.setSyncHandler(kWakelockChannel, [this](const std::string& m, const Json& a) { return wakelock(m, a); });
    channels.setSyncHandler(kDeviceSecurityChannel,
                            [this](const std::string& m, const Json& a) { return deviceSecurity(m, a); });
}

Json NativeChannels::window(const std::string& method, const Json& argument)
{
    if (method != "setFullscreen")
        unknownMethod(kWindowChannel, method);
    if (!argument.is_boolean())
        throw NativeChannelError("INVALID_ARGUMENT", "setFullscreen takes a boolean");
    // Without a window the call reports false instead of throwing.
    if (!m_window)
        return false;
    // Only the full-screen flag changes; other state bits such as maximised are kept.
    if (argument.get<bool>())
        m_window->setWindowState(m_window->windowState() | Qt::WindowFullScreen);
    else
        m_window->setWindowState(m_window->windowState() & ~Qt::WindowFullScreen);
    return true;
}

Json NativeChannels::wakelock(const std::string& method, const Json&)
{
    if (method != "enableWakelock" && method != "disableWakelock")
        unknownMethod(kWakelockChannel, method);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        throw NativeChannelError("UNAVAILABLE", "No D-Bus session bus: " + bus.lastError().message().toStdString());
    if (method == "enableWakelock") {
        // A second enable while a cookie is held does not inhibit again, so a single disable
        // releases it.
        if (m_inhibitCookie)
            return true;
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Inhibit"));
        call << QCoreApplication::applicationName() << QStringLiteral("The application keeps the display on");
        // The call blocks the event loop for up to three seconds when the screen saver does not
        // answer.
        const QDBusReply<uint> reply = bus.call(call, QDBus::Block, kDbusTimeoutMs);
        if (!reply.isValid())
            throw NativeChannelError("UNAVAILABLE", reply.error().message().toStdString());
        m_inhibitCookie = reply.value();
        return true;
    }
    // Disable without a held cookie succeeds and does nothing.
    if (!m_inhibitCookie)
        return true;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("UnInhibit"));
    call << *m_inhibitCookie;
    const QDBusMessage reply = bus.call(call, QDBus::Block, kDbusTimeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage)
        throw NativeChannelError("UNAVAILABLE", reply.errorMessage().toStdString());
    // The cookie is dropped only after the bus accepted the release; on an error it stays for
    // another try.
    m_inhibitCookie.reset();
    return true;
}

double NativeChannels::diagonalInches(double widthMm, double heightMm)
{
    // Millimetres to inches: a 527 by 296 mm panel has a 604.4 mm diagonal, which is about 23.8
    // inches.
    return std::hypot(widthMm, heightMm) / 25.4;
}

Json NativeChannels::deviceSecurity(const std::string& method, const Json&)
{
    if (method == "getDisplayCount")
        return int(QGuiApplication::screens().size());
    if (method == "getAvailableStorageMB") {
        const QStorageInfo storage(settings::appSupportDir());
        if (!storage.isValid())
            throw NativeChannelError("UNAVAILABLE", "Cannot read the data folder's file system");
        // Whole megabytes, rounded down: 1.5 GiB free gives 1536.
        return storage.bytesAvailable() / (1024 * 1024);
    }
    if (method == "getMonitorDiagonalInches") {
        QScreen* screen = m_window && m_window->screen() ? m_window->screen() : QGuiApplication::primaryScreen();
        if (!screen)
            throw NativeChannelError("UNAVAILABLE", "No screen");
        const QSizeF size = screen->physicalSize();
        // A screen that reports no physical size gives null rather than a zero diagonal.
        if (size.width() <= 0 || size.height() <= 0)
            return nullptr;
        return diagonalInches(size.width(), size.height());
    }
    unknownMethod(kDeviceSecurityChannel, method);
}

}  // namespace appshell
