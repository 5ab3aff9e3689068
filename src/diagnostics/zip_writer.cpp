/*
 * Builds zip archives with libzip. zipFolder adds each folder and file below the given folder in
 * sorted order and throws IoError with libzip's text on the first failure. zipFolderPrivate runs
 * zipFolder into a fresh staging folder beside the target, sets mode 0600 on the result and
 * renames it over the target. The staging folder goes away with its QTemporaryDir.
 */
#include "diagnostics/zip_writer.h"

#include "common/errors.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdio>
#include <sys/stat.h>
#include <zip.h>

namespace appshell {

void zipFolder(const QString& folder, const QString& archivePath)
{
    int errorCode = 0;
    // ZIP_EXCL makes the open fail when the path exists, so an existing file is never extended.
    zip_t* archive = zip_open(QFile::encodeName(archivePath).constData(), ZIP_CREATE | ZIP_EXCL, &errorCode);
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, errorCode);
        const QString text = QString::fromUtf8(zip_error_strerror(&error));
        zip_error_fini(&error);
        throw IoError(QStringLiteral("Cannot create '") + archivePath + QStringLiteral("': ") + text);
    }
    const QDir base(folder);
    QStringList entries;
    for (QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks,
                         QDirIterator::Subdirectories);
         it.hasNext();)
        entries << it.next();
    // Sorting fixes the entry order, and a folder comes before its contents because its path is a
    // prefix of theirs, e.g. "a" before "a/b".
    entries.sort();
    for (const QString& path : entries) {
        const QString name = base.relativeFilePath(path);
        const QByteArray utf8 = name.toUtf8();
        zip_int64_t index = -1;
        if (QFileInfo(path).isDir()) {
            index = zip_dir_add(archive, utf8.constData(), ZIP_FL_ENC_UTF_8);
        } else {
            // Length -1 means up to the end of the file; libzip reads the data only when the
            // archive is closed.
            zip_source_t* source = zip_source_file(archive, QFile::encodeName(path).constData(), 0, -1);
            if (source) {
                index = zip_file_add(archive, utf8.constData(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
                // A source that was added belongs to the archive; a rejected one is still ours to
                // free.
                if (index < 0)
                    zip_source_free(source);
            }
        }
        if (index < 0) {
            const QString text = QString::fromUtf8(zip_strerror(archive));
            // zip_discard frees the handle without writing anything.
            zip_discard(archive);
            throw IoError(QStringLiteral("Cannot add '") + name + QStringLiteral("' to the archive: ") + text);
        }
    }
    // Files are read here, so a file removed since it was listed fails at this point.
    if (zip_close(archive) != 0) {
        const QString text = QString::fromUtf8(zip_strerror(archive));
        zip_discard(archive);
        throw IoError(QStringLiteral("Cannot write '") + archivePath + QStringLiteral("': ") + text);
    }
}

void zipFolderPrivate(const QString& folder, const QString& archivePath)
{
    const QFileInfo target(archivePath);
    // Made with mode 0700.
    QTemporaryDir staging(target.dir().filePath(target.completeBaseName() + QStringLiteral("-XXXXXX")));
    if (!staging.isValid())
        throw IoError(QStringLiteral("Cannot write '") + archivePath + QStringLiteral("': ") + staging.errorString());
    const QString built = staging.filePath(target.fileName());
    zipFolder(folder, built);
    const QByteArray builtName = QFile::encodeName(built);
    const QByteArray finalName = QFile::encodeName(archivePath);
    // The mode is narrowed before the rename, so the archive never appears at its final path with
    // wider permissions.
    if (::chmod(builtName.constData(), 0600) != 0)
        throw IoError(QStringLiteral("Cannot write '") + archivePath + QStringLiteral("'"));
    QFile::remove(archivePath);
    // Both paths are in the same folder, so rename replaces whatever is at the target in one step
    // and does not follow a link there.
    if (::rename(builtName.constData(), finalName.constData()) != 0)
        throw IoError(QStringLiteral("Cannot write '") + archivePath + QStringLiteral("'"));
}

}  // namespace appshell
