/*
 * POSIX file helpers that report failures as IoError carrying strerror text. ensurePrivateFolder
 * creates missing folders with mode 0700 and narrows an owned folder's permissions.
 * writeFileAtomic writes to a random sibling temp file, syncs it, copies an existing target's mode
 * and renames it over the target. removeTree deletes recursively via lstat, so links are removed,
 * never followed.
 */
#include "common/file_util.h"

#include "common/errors.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace appshell {

namespace {
// Callers that make other calls before failing capture errno first, so the message names the right
// cause.
[[noreturn]] void fail(const QString& what, const QString& path, int err)
{
    throw IoError(what + QStringLiteral(" '") + path + QStringLiteral("': ")
                  + QString::fromLocal8Bit(std::strerror(err)));
}
}  // namespace

bool ensurePrivateFolder(const QString& path)
{
    if (path.isEmpty())
        throw IoError("Cannot create folder '': No such file or directory");
    const QByteArray native = QFile::encodeName(QFileInfo(path).absoluteFilePath());
    // Each missing component from the top down, 0700; an existing one is left alone.
    for (qsizetype slash = native.indexOf('/', 1);; slash = native.indexOf('/', slash + 1)) {
        const QByteArray part = slash < 0 ? native : native.left(slash);
        if (!part.isEmpty() && !part.endsWith('/') && ::mkdir(part.constData(), 0700) != 0 && errno != EEXIST)
            fail(QStringLiteral("Cannot create folder"), path, errno);
        if (slash < 0)
            break;
    }
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail(QStringLiteral("Cannot create folder"), path, errno);
    struct stat st {};
    bool tightened = false;
    // Only a folder owned by the effective user that has group or other bits set is changed; 07700
    // keeps the owner and special bits, so 0755 becomes 0700. Returns true only when the change
    // happened.
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
        tightened = ::fchmod(fd, st.st_mode & 07700) == 0;
    ::close(fd);
    return tightened;
}

QString siblingTempPath(const QString& path)
{
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QString suffix;
    for (int i = 0; i < 8; ++i)
        suffix += QLatin1Char(alphabet[QRandomGenerator::global()->bounded(36)]);
    return path + QStringLiteral(".tmp-") + suffix;
}

void writeFileAtomic(const QString& path, const QByteArray& data)
{
    const QString temp = siblingTempPath(path);
    const QByteArray tempName = QFile::encodeName(temp);
    // O_EXCL and O_NOFOLLOW make the open fail rather than reuse an existing file or follow a link
    // planted at the temp name.
    const int fd = ::open(tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        fail(QStringLiteral("Cannot create"), temp, errno);
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        // Interrupted writes are retried; short writes advance done and loop again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(tempName.constData());
            fail(QStringLiteral("Cannot write"), temp, err);
        }
        done += n;
    }
    // Syncing before the rename keeps the new name from pointing at data that is not yet on disk.
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(tempName.constData());
        fail(QStringLiteral("Cannot sync"), temp, err);
    }
    ::close(fd);
    // Keep the permissions an existing file had (0600 for new ones).
    const QByteArray finalName = QFile::encodeName(path);
    struct stat st {};
    // A failed chmod is ignored and the file keeps 0600.
    if (::stat(finalName.constData(), &st) == 0)
        ::chmod(tempName.constData(), st.st_mode & 07777);
    // The temp file sits in the same folder, so rename replaces the target in one step, and
    // readers see either the old or the new content.
    if (::rename(tempName.constData(), finalName.constData()) != 0) {
        const int err = errno;
        ::unlink(tempName.constData());
        fail(QStringLiteral("Cannot replace"), path, err);
    }
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw IoError(QStringLiteral("Cannot open '") + path + QStringLiteral("': ") + file.errorString());
    QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw IoError(QStringLiteral("Cannot read '") + path + QStringLiteral("': ") + file.errorString());
    return data;
}

namespace {
void removeTreeAt(const QByteArray& name)
{
    struct stat st {};
    // lstat makes a link to a folder get unlinked, not descended into; ENOENT means something else
    // already removed it.
    if (::lstat(name.constData(), &st) != 0) {
        if (errno == ENOENT)
            return;
        fail(QStringLiteral("Cannot inspect"), QFile::decodeName(name), errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(name.constData()) != 0 && errno != ENOENT)
            fail(QStringLiteral("Cannot delete"), QFile::decodeName(name), errno);
        return;
    }
    DIR* dir = ::opendir(name.constData());
    if (!dir)
        fail(QStringLiteral("Cannot open folder"), QFile::decodeName(name), errno);
    // Names are gathered and the handle is closed before recursing, so only one directory stream
    // is open at a time.
    QList<QByteArray> children;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            children << name + '/' + entry->d_name;
    }
    ::closedir(dir);
    for (const QByteArray& child : children)
        removeTreeAt(child);
    if (::rmdir(name.constData()) != 0 && errno != ENOENT)
        fail(QStringLiteral("Cannot delete folder"), QFile::decodeName(name), errno);
}
}  // namespace

bool removeTree(const QString& path)
{
    // Encoded names end at the first NUL in the C calls, so such a path is rejected and shown with
    // "\0".
    if (path.contains(QChar(0)))
        throw IoError(QStringLiteral("Invalid path (NUL character): ")
                      + QString(path).replace(QChar(0), QStringLiteral("\\0")));
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(name.constData(), &st) != 0) {
        // Nothing there, or a path through a non-folder: nothing is removed and the result is
        // false.
        if (errno == ENOENT || errno == ENOTDIR)
            return false;
        fail(QStringLiteral("Cannot inspect"), path, errno);
    }
    removeTreeAt(name);
    return true;
}

}  // namespace appshell
