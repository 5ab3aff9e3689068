// What the operating system tells about the machine: ids, device information, uptime and
// network addresses.
#pragma once

#include "common/json.h"

#include <QHostAddress>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

namespace appshell {

struct InterfaceAddress {
    QString interfaceName;
    QHostAddress address;
};

class DevicePlatform {
public:
    virtual ~DevicePlatform() = default;

    // "linux", "windows": the `platform` of the device information and of error texts.
    virtual QString name() const = 0;
    // The firmware's product UUID as the system reports it (untrimmed); nullopt when it cannot
    // be read or the platform does not use it for the device id.
    virtual std::optional<QString> productUuid() = 0;
    // The device information map without `platform`; read once and then kept. Its `deviceId`
    // is the machine's id for this application (on Linux derived from the machine id, never the
    // raw id itself; empty text when there is none). Throws IoError
    // when it cannot be read.
    virtual Json deviceInfo() = 0;
    // Milliseconds since the system started, suspended time included. Throws IoError.
    virtual qint64 uptimeMs() = 0;
    // Every address of every interface, loopback and link-local included, in the system's order.
    virtual QList<InterfaceAddress> interfaceAddresses() = 0;

    // This system's platform (device_platform_linux.cpp). The composition root makes one; the
    // bridge handlers get it from their context, where tests put a double.
    static std::unique_ptr<DevicePlatform> create();
};

}  // namespace appshell
