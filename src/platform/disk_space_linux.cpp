/*
 * Implements DiskSpace with statvfs, counting the space left to unprivileged processes.
 */
#include "platform/disk_space.h"

#include <QFile>
#include <cerrno>
#include <sys/statvfs.h>

namespace appshell {

namespace {
class StatvfsDiskSpace final : public DiskSpace {
public:
    std::optional<qint64> availableBytes(const QString& path) override
    {
        struct statvfs info {};
        int rc;
        // Retried while a signal interrupts the call; any other failure gives nullopt.
        do {
            rc = ::statvfs(QFile::encodeName(path).constData(), &info);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0)
            return std::nullopt;
        // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 give 4,096,000.
        return qint64(info.f_bavail) * qint64(info.f_frsize);
    }
};
}  // namespace

std::unique_ptr<DiskSpace> DiskSpace::create() { return std::make_unique<StatvfsDiskSpace>(); }

}  // namespace appshell
