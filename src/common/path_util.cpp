#include "common/path_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QUrl>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace appshell {

namespace {
bool isDriveQualified(const QString& segment)
{
    return segment.size() >= 2 && segment.at(1) == u':' && segment.at(0).isLetter() && segment.at(0).unicode() < 128;
}
}  // namespace

std::optional<QStringList> containedSegments(const QString& relative)
{
    if (relative.contains(QChar(0)))
        return std::nullopt;
    if (relative.startsWith(u'/') || relative.startsWith(u'\\'))
        return std::nullopt;
    QStringList out;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= relative.size(); ++i) {
        if (i < relative.size() && relative.at(i) != u'/' && relative.at(i) != u'\\')
            continue;
        const QString segment = relative.mid(start, i - start);
        start = i + 1;
        if (segment.isEmpty() || segment == QLatin1String("."))
            continue;
        if (isDriveQualified(segment))
            return std::nullopt;
        if (segment == QLatin1String("..")) {
            if (out.isEmpty())
                return std::nullopt;
            out.removeLast();
            continue;
        }
        out << segment;
    }
    return out;
}

QString normalizedAbsolute(const QString& path)
{
    QString clean = QDir::cleanPath(path);
    // cleanPath keeps ".." that climb above "/"; the root has no parent.
    while (clean.startsWith(QLatin1String("/..")) && (clean.size() == 3 || clean.at(3) == u'/'))
        clean = clean.size() == 3 ? QStringLiteral("/") : clean.mid(3);
    return clean;
}

bool isSameOrInside(const QString& path, const QString& folder)
{
    if (path == folder)
        return true;
    if (folder == QLatin1String("/"))
        return path.startsWith(u'/');
    return path.size() > folder.size() && path.startsWith(folder) && path.at(folder.size()) == u'/';
}

// What the kernel names as the open file, links followed; without /proc, `path` walked instead.
QString openFileRealLocation(int descriptor, const QString& path)
{
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    char target[PATH_MAX];
    const ssize_t size = ::readlink(link, target, sizeof target);
    if (size <= 0 || size_t(size) >= sizeof target)
        return QFileInfo(path).canonicalFilePath();
    return QFile::decodeName(QByteArray(target, size));
}

namespace {
// The real location of a file with every link followed. The kernel names what a descriptor
// opened, which costs three calls where walking the path costs one or two per component; the
// server asks this on every request.
QString realLocation(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_PATH | O_CLOEXEC);
    if (fd < 0)
        return {};
    const QString real = openFileRealLocation(fd, path);
    ::close(fd);
    return real;
}

// The real location of the shell's own folders does not move during a run: each thread keeps the
// few it has seen.
QString realFolderLocation(const QString& folder)
{
    thread_local QHash<QString, QString> known;
    if (const auto it = known.constFind(folder); it != known.constEnd())
        return *it;
    const QString real = QFileInfo(folder).canonicalFilePath();
    if (real.isEmpty())
        return real;  // not there (yet): ask again next time
    if (known.size() >= 32)
        known.clear();
    known.insert(folder, real);
    return real;
}
}  // namespace

bool realLocationInside(const QString& realPath, const QString& folder)
{
    const QString realFolder = realFolderLocation(folder);
    return !realFolder.isEmpty() && !realPath.isEmpty() && isSameOrInside(realPath, realFolder);
}

bool resolvesInside(const QString& path, const QString& folder)
{
    return realLocationInside(realLocation(path), folder);
}

QString percentEncodePath(const QString& path)
{
    QStringList segments = path.split(u'/');
    for (QString& segment : segments)
        segment = QString::fromLatin1(QUrl::toPercentEncoding(segment));
    return segments.join(u'/');
}

}  // namespace appshell
