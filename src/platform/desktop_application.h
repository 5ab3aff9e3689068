// The freedesktop way for one instance per application: the running shell owns a well-known name
// on the session bus and serves org.freedesktop.Application there (Activate, Open, ActivateAction
// with their platform-data), so that desktop launchers and D-Bus activation reach it; a second
// launch calls the same interface. Every bus call is asynchronous and time-bounded.
#pragma once

#include "platform/desktop_activation.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <chrono>

namespace appshell {

// True when this session has a bus to use: DBUS_SESSION_BUS_ADDRESS is set, or the user's runtime
// folder holds the bus socket. Without either nothing touches the bus, so no bus daemon is
// started on the side (the D-Bus library would launch one for the X display).
bool sessionBusAvailable();

// The interface's object path for a bus name: "dev.appshell.desktop" -> "/dev/appshell/desktop".
QString desktopApplicationPath(const QString& busName);

// True when `name` can be a well-known bus name (dot-separated elements of letters, digits, '_'
// and '-', none starting with a digit, at least two, at most 255 characters).
bool isValidBusName(const QString& name);

class DesktopApplicationService : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kBusTimeout {3000};

    explicit DesktopApplicationService(QString busName, QObject* parent = nullptr);
    ~DesktopApplicationService() override;

    // Exports the interface and asks the bus for the name. True when this process owns it now;
    // false without a session bus, or when another process owns the name.
    QCoro::Task<bool> registerOnBus();

Q_SIGNALS:
    void activated(const appshell::Activation& activation);

private:
    QString m_busName;
    QObject* m_adaptor = nullptr;
};

// Calls Open (with `activation.uris`) or Activate (without) on the process that owns `busName`,
// never starting one through D-Bus activation. False on any failure or when `timeout` passes.
QCoro::Task<bool> sendToDesktopApplication(QString busName, Activation activation, std::chrono::milliseconds timeout);

}  // namespace appshell
