// Which unique name owns a well-known name of the session bus, followed without a blocking call:
// the changes the bus announces, and a first value from one asynchronous GetNameOwner. Anyone on
// the bus can send a signal or make a call in a service's name, so what counts is the sender's
// unique name compared with this owner.
#pragma once

#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QObject>
#include <QString>

class QDBusServiceWatcher;

namespace appshell {

class BusNameOwner : public QObject {
    Q_OBJECT
public:
    explicit BusNameOwner(QObject* parent = nullptr) : QObject(parent) {}

    // Follows `name` from now on (from nothing again when it is another name than before); done
    // once the bus has answered who owns it now. A change announced while the question was out
    // wins: it is newer than the answer.
    QCoro::Task<> follow(QDBusConnection bus, QString name);

    const QString& name() const { return m_name; }
    bool isOwner(const QString& sender) const { return !m_owner.isEmpty() && sender == m_owner; }

Q_SIGNALS:
    // The bus announced a new owner (or none).
    void changed();

private:
    QString m_name;
    QString m_owner;
    quint64 m_changes = 0;
    QDBusServiceWatcher* m_watcher = nullptr;
};

}  // namespace appshell
