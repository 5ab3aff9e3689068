#include "platform/screen_saver.h"

#include "platform/method_channels.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>

namespace appshell {

namespace {

const QString kService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kPath = QStringLiteral("/org/freedesktop/ScreenSaver");
constexpr int kDbusTimeoutMs = 3000;

class FreedesktopScreenSaver final : public ScreenSaver {
public:
    uint32_t inhibit(const QString& application, const QString& reason) override
    {
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Inhibit"));
        call << application << reason;
        const QDBusReply<uint> reply = bus().call(call, QDBus::Block, kDbusTimeoutMs);
        if (!reply.isValid())
            throw NativeChannelError("UNAVAILABLE", reply.error().message().toStdString());
        return reply.value();
    }

    void uninhibit(uint32_t cookie) override
    {
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("UnInhibit"));
        call << cookie;
        const QDBusMessage reply = bus().call(call, QDBus::Block, kDbusTimeoutMs);
        if (reply.type() == QDBusMessage::ErrorMessage)
            throw NativeChannelError("UNAVAILABLE", reply.errorMessage().toStdString());
    }

private:
    static QDBusConnection bus()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            throw NativeChannelError("UNAVAILABLE", "No D-Bus session bus: " + bus.lastError().message().toStdString());
        return bus;
    }
};

}  // namespace

ScreenSaver& ScreenSaver::instance()
{
    static FreedesktopScreenSaver screenSaver;
    return screenSaver;
}

}  // namespace appshell
