/*
 * Keeps the current unique owner of one bus name. A service watcher updates it from announced
 * owner changes, and follow seeds it with one asynchronous GetNameOwner call. The counter
 * m_changes orders the two sources, so a reply that comes back after a newer announcement or a
 * switch to another name is dropped.
 */
#include "platform/bus_name_owner.h"

#include <QCoro/QCoroDBusPendingCall>
#include <QDBusMessage>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QPointer>

namespace appshell {

namespace {
constexpr int kCallTimeoutMs = 3000;
}

QCoro::Task<> BusNameOwner::follow(QDBusConnection bus, QString name)
{
    // The watcher is made on the first call only; later calls just point it at the new name.
    if (!m_watcher) {
        m_watcher = new QDBusServiceWatcher(name, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
                [this](const QString& changedName, const QString&, const QString& newOwner) {
                    if (changedName != m_name)
                        return;
                    ++m_changes;
                    m_owner = newOwner;
                    Q_EMIT changed();
                });
    } else if (m_name != name) {
        m_watcher->setWatchedServices({name});
    }
    if (m_name != name) {
        m_name = name;
        ++m_changes;
        m_owner.clear();
    }
    // Any announcement or name switch while the call is pending raises m_changes past this
    // snapshot; QPointer covers the object being destroyed meanwhile.
    const quint64 changesBefore = m_changes;
    QPointer<BusNameOwner> self(this);
    QDBusMessage call =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"));
    call << name;
    const QDBusPendingCall pending = bus.asyncCall(call, kCallTimeoutMs);
    const QDBusPendingReply<QString> reply = co_await pending;
    if (self && self->m_changes == changesBefore && !reply.isError())
        self->m_owner = reply.value();
}

}  // namespace appshell
