// Free space of the file system that holds a path.
#pragma once

#include <QString>
#include <memory>
#include <optional>

namespace appshell {

class DiskSpace {
public:
    virtual ~DiskSpace() = default;
    // Bytes an unprivileged process may still write on the file system of `path`; nullopt when
    // it cannot be read.
    virtual std::optional<qint64> availableBytes(const QString& path) = 0;

    // This system's (statvfs).
    static std::unique_ptr<DiskSpace> create();
};

}  // namespace appshell
