/*
 * Implements ScreenSaver by calling Inhibit and UnInhibit on the freedesktop screen saver over the
 * session bus. Each call is sent asynchronously with a timeout and then awaited, so the event loop
 * keeps running. A missing bus, a timeout or an error reply becomes NativeChannelError with code
 * UNAVAILABLE. Inhibit returns a cookie, and uninhibit must be given that same cookie.
 */
#include "platform/method_channels.h"
#include "platform/screen_saver.h"

#include <QCoro/QCoroDBusPendingCall>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingReply>

namespace appshell {

namespace {

// This name serves as both the bus service and the interface of each call.
const QString kService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kPath = QStringLiteral("/org/freedesktop/ScreenSaver");
// An unanswered call gives up after three seconds and comes back as an error reply.
constexpr int kDbusTimeoutMs = 3000;

class FreedesktopScreenSaver final : public ScreenSaver {
public:
    QCoro::Task<uint32_t> inhibit(QString application, QString reason) override
    {
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Inhibit"));
        call << application << reason;
        // Named before co_await: GCC 12 destroys temporaries of a co_await expression twice.
        const QDBusPendingCall pending = bus().asyncCall(call, kDbusTimeoutMs);
        const QDBusPendingReply<uint> reply = co_await pending;
        if (reply.isError())
            throw NativeChannelError("UNAVAILABLE", reply.error().message().toStdString());
        co_return reply.value();
    }

    QCoro::Task<> uninhibit(uint32_t cookie) override
    {
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("UnInhibit"));
        call << cookie;
        const QDBusPendingCall pending = bus().asyncCall(call, kDbusTimeoutMs);
        const QDBusPendingReply<> reply = co_await pending;
        if (reply.isError())
            throw NativeChannelError("UNAVAILABLE", reply.error().message().toStdString());
    }

private:
    // The bus is checked on every call, so an unconnected bus throws before any message is built
    // into a pending call.
    static QDBusConnection bus()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            throw NativeChannelError("UNAVAILABLE", "No D-Bus session bus: " + bus.lastError().message().toStdString());
        return bus;
    }
};

}  // namespace

std::unique_ptr<ScreenSaver> ScreenSaver::create() { return std::make_unique<FreedesktopScreenSaver>(); }

}  // namespace appshell
