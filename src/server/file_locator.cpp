/*
 * Turns an area and a relative path into a file below fixed folders. joinContained refuses any
 * path whose "." and ".." segments lead out of its base.
 */
#include "server/file_locator.h"

#include "common/errors.h"

#include <QDir>

namespace appshell {

QString joinContained(const QString& base, const QString& relativePath)
{
    const QString root = QDir::cleanPath(base);
    // cleanPath resolves ".." only as text, so "/a/b" with "../c" becomes "/a/c" and is refused
    // below.
    const QString joined = QDir::cleanPath(root + u'/' + relativePath);
    // The trailing "/" keeps a sibling such as "/a/bc" from passing as inside "/a/b"; the root
    // itself is allowed.
    if (joined != root && !joined.startsWith(root + u'/'))
        throw RefusedPathError(QStringLiteral("Path leaves its folder: ") + relativePath);
    return joined;
}

FolderLocator::FolderLocator(Folders folders)
    : m_folders(std::move(folders))
{
}

FolderLocator::Folders FolderLocator::under(const QString& root)
{
    const QDir dir(root);
    return {dir.filePath(QStringLiteral("__global")), dir.filePath(QStringLiteral("projects")),
            dir.filePath(QStringLiteral("static-sdk-assets")), dir.filePath(QStringLiteral("downloaded-files"))};
}

QString FolderLocator::filePath(ServedArea area, const QString& relativePath) const
{
    switch (area) {
    case ServedArea::global: return joinContained(m_folders.global, relativePath);
    case ServedArea::projects: return joinContained(m_folders.projects, relativePath);
    case ServedArea::staticSdkAssets: return joinContained(m_folders.staticSdkAssets, relativePath);
    case ServedArea::downloadedFiles: return joinContained(m_folders.downloadedFiles, relativePath);
    }
    Q_UNREACHABLE();
}

QString FolderLocator::resolveDownloadedFile(const QString& relativePath) const
{
    // Only the downloadedFiles folder is searched here.
    return joinContained(m_folders.downloadedFiles, relativePath);
}

}  // namespace appshell
