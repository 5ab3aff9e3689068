#include "common/download_names.h"

#include "common/errors.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace appshell {

namespace {

// The extension a number goes before: the last ".xyz" of a name, when it is short and not the
// whole name ("archive.tar.gz" -> ".gz", "README" -> "").
qsizetype extensionStart(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0 || name.size() - dot > 16)
        return name.size();
    return dot;
}

// Drops whole characters from the end of `stem` until stem + extension fit the byte cap.
QString fitted(QString stem, const QString& extension)
{
    const qsizetype extensionBytes = extension.toUtf8().size();
    while (!stem.isEmpty() && stem.toUtf8().size() + extensionBytes > kMaxDownloadNameBytes) {
        stem.chop(1);
        if (!stem.isEmpty() && stem.back().isHighSurrogate())
            stem.chop(1);
    }
    return stem + extension;
}

}  // namespace

QString userDownloadFolder() { return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation); }

QString safeDownloadName(const QString& suggested)
{
    QString name;
    name.reserve(suggested.size());
    for (const QChar c : suggested) {
        // Separators of either system, and characters that are not text (controls, NUL).
        const bool bad = c == u'/' || c == u'\\' || c.unicode() < 0x20 || c.unicode() == 0x7f
                         || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format;
        name += bad ? QChar(u'_') : c;
    }
    name = name.trimmed();
    // A leading dot hides the file; trailing dots and blanks are dropped by some systems.
    qsizetype start = 0;
    while (start < name.size() && (name[start] == u'.' || name[start].isSpace()))
        ++start;
    name = name.mid(start);
    while (!name.isEmpty() && (name.back() == u'.' || name.back().isSpace()))
        name.chop(1);
    if (name.isEmpty())
        return QStringLiteral("download");
    // The stem is never empty (no leading dot is left) and the extension is short, so the cut
    // always leaves a name.
    const qsizetype ext = extensionStart(name);
    return fitted(name.left(ext), name.mid(ext));
}

QString freeDownloadPath(const QString& folder, const QString& name, const QSet<QString>& reserved)
{
    const QDir dir(folder);
    const auto taken = [&](const QString& path) {
        // A dangling link counts as taken too: the file would be written where it points.
        return reserved.contains(path) || QFileInfo::exists(path) || QFileInfo(path).isSymLink();
    };
    const QString first = dir.filePath(name);
    if (!taken(first))
        return first;
    const qsizetype ext = extensionStart(name);
    const QString stem = name.left(ext);
    const QString extension = name.mid(ext);
    for (int n = 1; n <= 9999; ++n) {
        const QString path = dir.filePath(stem + QStringLiteral(" (") + QString::number(n) + u')' + extension);
        if (!taken(path))
            return path;
    }
    throw IoError(QStringLiteral("No free name for '%1' in %2").arg(name, folder));
}

}  // namespace appshell
