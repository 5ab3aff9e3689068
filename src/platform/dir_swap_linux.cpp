/*
 * Implements swapInDirectory with rename and Linux renameat2. A missing target gets a plain
 * rename; otherwise RENAME_EXCHANGE swaps both entries in one step, and only when the file system
 * rejects that does a sequence of three renames through a ".old" name stand in.
 */
#include "common/errors.h"
#include "platform/dir_swap.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

namespace appshell {

namespace {
[[noreturn]] void fail(const char* what, const QString& from, const QString& to, int error)
{
    throw IoError(std::string(what) + " " + from.toStdString() + " -> " + to.toStdString() + ": "
                  + std::strerror(error));
}
}  // namespace

bool swapInDirectory(const QString& staged, const QString& target)
{
    const QByteArray from = QFile::encodeName(staged);
    const QByteArray to = QFile::encodeName(target);
    if (!QFileInfo::exists(target)) {
        if (::rename(from.constData(), to.constData()) != 0)
            fail("Cannot rename", staged, target, errno);
        return false;
    }
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE) == 0)
        return true;
    // Only EINVAL or ENOSYS lead to the fallback; any other error is reported.
    if (errno != EINVAL && errno != ENOSYS)
        fail("Cannot exchange", staged, target, errno);

    // No atomic exchange on this file system: rename the old folder aside, then the new one in.
    const QByteArray aside = from + ".old";
    if (::rename(to.constData(), aside.constData()) != 0)
        fail("Cannot rename", target, QFile::decodeName(aside), errno);
    if (::rename(from.constData(), to.constData()) != 0) {
        // errno is saved first because the restoring rename may overwrite it; that rename puts the
        // old folder back at target.
        const int error = errno;
        ::rename(aside.constData(), to.constData());
        fail("Cannot rename", staged, target, error);
    }
    // The old folder ends at staged's path, as after an exchange.
    if (::rename(aside.constData(), from.constData()) != 0)
        fail("Cannot rename", QFile::decodeName(aside), staged, errno);
    return true;
}

}  // namespace appshell
