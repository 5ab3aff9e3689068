#include "platform/data_folder_lock.h"

#ifndef __linux__
#error "data_folder_lock_linux.cpp is for Linux only"
#endif

#include <QDir>
#include <QFile>
#include <QHash>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace appshell {

namespace {
// The descriptors of the locks this process holds, by folder. They stay open until the process
// ends: closing one would release its lock.
QHash<QString, int>& heldLocks()
{
    static QHash<QString, int> held;
    return held;
}
}  // namespace

QString DataFolderLock::lockFilePath(const QString& folder)
{
    return QDir(folder).filePath(QStringLiteral("instance.lock"));
}

DataFolderLock::Result DataFolderLock::acquire(const QString& folder)
{
    const QString key = QDir(folder).absolutePath();
    if (heldLocks().contains(key))
        return {Outcome::acquired, {}};
    const QByteArray path = QFile::encodeName(lockFilePath(key));
    // Close-on-exec: a flock belongs to the open file, so a child that kept the descriptor would
    // keep the folder locked after the shell has ended.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return {Outcome::failed, QStringLiteral("Cannot open '%1': %2")
                                     .arg(QFile::decodeName(path), QString::fromLocal8Bit(std::strerror(errno)))};
    int rc;
    do
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return {Outcome::busy, {}};
        return {Outcome::failed, QStringLiteral("Cannot lock '%1': %2")
                                     .arg(QFile::decodeName(path), QString::fromLocal8Bit(std::strerror(error)))};
    }
    heldLocks().insert(key, fd);
    return {Outcome::acquired, {}};
}

}  // namespace appshell
