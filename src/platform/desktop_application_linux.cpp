/*
 * Implements single instance on the session bus. The running shell exports an Adaptor at the path
 * derived from its bus name and then asks for the name without queueing. A second launch calls
 * Open or Activate on whoever owns that name. Both sides first check that a bus is reachable and
 * the name is valid, so an unusable session or bad name only yields false. Each incoming call
 * becomes the service's activated signal.
 */
#include "platform/desktop_application.h"

#ifndef __linux__
#error "desktop_application_linux.cpp is for Linux only"
#endif

#include "common/logger.h"

#include <QCoro/QCoroDBusPendingCall>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

namespace appshell {

namespace {

const Logger kLog("SingleInstance");
const QString kInterface = QStringLiteral("org.freedesktop.Application");

// RequestName's flag and answers, as the bus daemon numbers them.
constexpr uint kDoNotQueue = 4;
// RequestName answers 1 when this call made us the owner and 4 when we already owned it; any other
// answer means another process has it.
constexpr uint kPrimaryOwner = 1;
constexpr uint kAlreadyOwner = 4;

// The exported object: its slots are the interface's methods.
class Adaptor : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
public:
    // Parented to the service, so it is destroyed with it.
    explicit Adaptor(DesktopApplicationService* service) : QObject(service), m_service(service) {}

public Q_SLOTS:
    void Activate(const QVariantMap& platformData)
    {
        // Activate carries no links, so the activation only brings the window forward.
        Q_EMIT m_service->activated(Activation::fromPlatformData({}, platformData));
    }
    void Open(const QStringList& uris, const QVariantMap& platformData)
    {
        Q_EMIT m_service->activated(Activation::fromPlatformData(uris, platformData));
    }
    // The shell declares no actions; being asked for one still brings its window forward.
    void ActivateAction(const QString& name, const QVariantList&, const QVariantMap& platformData)
    {
        kLog.info(QStringLiteral("No such action: ") + name);
        Q_EMIT m_service->activated(Activation::fromPlatformData({}, platformData));
    }

private:
    DesktopApplicationService* m_service;
};

}  // namespace

bool sessionBusAvailable()
{
    // A set variable counts even when its address cannot be reached.
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo(runtime + QStringLiteral("/bus")).exists();
}

QString desktopApplicationPath(const QString& busName)
{
    QString path = busName;
    // Dots become path separators and hyphens, which object paths forbid, become underscores:
    // "dev.app-shell.x" gives "/dev/app_shell/x".
    path.replace(u'.', u'/').replace(u'-', u'_');
    return u'/' + path;
}

bool isValidBusName(const QString& name)
{
    // "dev.appshell" matches; "appshell" (one element) and "1a.b" (element starting with a digit)
    // do not.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z_-][A-Za-z0-9_-]*(\\.[A-Za-z_-][A-Za-z0-9_-]*)+$"));
    return name.size() <= 255 && pattern.match(name).hasMatch();
}

DesktopApplicationService::DesktopApplicationService(QString busName, QObject* parent)
    : QObject(parent), m_busName(std::move(busName))
{
}

DesktopApplicationService::~DesktopApplicationService()
{
    // The path is unregistered only when an adaptor was made.
    if (m_adaptor)
        QDBusConnection::sessionBus().unregisterObject(desktopApplicationPath(m_busName));
}

QCoro::Task<bool> DesktopApplicationService::registerOnBus()
{
    if (!sessionBusAvailable() || !isValidBusName(m_busName))
        co_return false;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        kLog.warn(QStringLiteral("No session bus: ") + bus.lastError().message());
        co_return false;
    }
    // Made on the first call only; a later call goes straight to RequestName.
    if (!m_adaptor) {
        m_adaptor = new Adaptor(this);
        if (!bus.registerObject(desktopApplicationPath(m_busName), m_adaptor, QDBusConnection::ExportAllSlots)) {
            kLog.warn(QStringLiteral("Cannot export ") + kInterface + QStringLiteral(" at ")
                      + desktopApplicationPath(m_busName));
            co_return false;
        }
    }
    QDBusMessage request =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("RequestName"));
    // Without queueing, a name held elsewhere is refused at once rather than handed over later.
    request << m_busName << kDoNotQueue;
    // Named before co_await: GCC 12 destroys temporaries of a co_await expression twice.
    const QDBusPendingCall pending = bus.asyncCall(request, int(kBusTimeout.count()));
    const QDBusPendingReply<uint> reply = co_await pending;
    if (reply.isError()) {
        kLog.warn(QStringLiteral("Cannot own ") + m_busName + QStringLiteral(": ") + reply.error().message());
        co_return false;
    }
    const uint answer = reply.value();
    // Accepting "already owner" makes a repeated registration report true.
    if (answer != kPrimaryOwner && answer != kAlreadyOwner) {
        kLog.warn(m_busName + QStringLiteral(" is owned by another process"));
        co_return false;
    }
    kLog.info(QStringLiteral("Serving ") + kInterface + QStringLiteral(" as ") + m_busName);
    co_return true;
}

QCoro::Task<bool> sendToDesktopApplication(QString busName, Activation activation, std::chrono::milliseconds timeout)
{
    if (!sessionBusAvailable() || !isValidBusName(busName))
        co_return false;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        co_return false;
    // An empty link list selects Activate.
    const bool open = !activation.uris.isEmpty();
    QDBusMessage call = QDBusMessage::createMethodCall(busName, desktopApplicationPath(busName), kInterface,
                                                       open ? QStringLiteral("Open") : QStringLiteral("Activate"));
    if (open)
        call << activation.uris;
    call << activation.platformData();
    // Only a running shell may answer: the bus must not start another one for this call.
    call.setAutoStartService(false);
    // Clamped to at least 1 ms, so zero or negative values never reach asyncCall, where -1 would
    // mean the library's default timeout.
    const QDBusPendingCall pending = bus.asyncCall(call, int(std::max<qint64>(1, timeout.count())));
    const QDBusPendingReply<> reply = co_await pending;
    // Any error, including no owner or the timeout, yields false.
    co_return !reply.isError();
}

}  // namespace appshell

#include "desktop_application_linux.moc"
