// DevicePlatform on Linux: /etc/machine-id (an id derived from it), os-release, uname, sysconf,
// CLOCK_BOOTTIME and QNetworkInterface.
#pragma once

#include "platform/device_platform.h"

namespace appshell {

class LinuxDevicePlatform final : public DevicePlatform {
public:
    // The files read; tests point them at their own.
    struct Paths {
        QString machineId = QStringLiteral("/etc/machine-id");
        QString osRelease = QStringLiteral("/etc/os-release");
        // Its birth is the system's install date: the root file system is made by the install.
        QString installRoot = QStringLiteral("/");
    };

    LinuxDevicePlatform() : LinuxDevicePlatform(Paths {}) {}
    explicit LinuxDevicePlatform(Paths paths) : m_paths(std::move(paths)) {}

    QString name() const override { return QStringLiteral("linux"); }
    std::optional<QString> productUuid() override;
    Json deviceInfo() override;
    qint64 uptimeMs() override;
    QList<InterfaceAddress> interfaceAddresses() override;

private:
    Json readDeviceInfo() const;

    Paths m_paths;
    std::optional<Json> m_deviceInfo;
};

}  // namespace appshell
