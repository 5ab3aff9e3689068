// Unpacking a zip archive into a folder: the one implementation behind bundle installs and
// EXTRACT_ZIP. Runs wherever it is called; callers put it on a worker thread
// (QtConcurrent::run) and hand it values it owns.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <limits>

namespace appshell {

struct ZipExtractOptions {
    // What happens to an entry whose name would put it outside the folder ("../x", "/etc/x",
    // "C:/x"): skipped (the rest is unpacked) or refused (RefusedPathError, the extraction stops).
    enum class OutsideEntry { skip, refuse };
    OutsideEntry outsideEntry = OutsideEntry::skip;
    // Limits that keep a hostile archive (a "zip bomb") from filling the disk: the sum of the
    // entries' uncompressed sizes and the number of entries. Both are checked against the
    // archive's directory before anything is written, and the bytes actually decoded are
    // counted too, since a directory can lie.
    qint64 maxTotalBytes = std::numeric_limits<qint64>::max();
    qint64 maxEntries = std::numeric_limits<qint64>::max();
};

struct ZipExtractResult {
    int files = 0;
    int directories = 0;
    qint64 bytes = 0;
    // Names of the entries that were not written because they pointed outside the folder.
    QStringList skipped;
};

// Unpacks the archive into `destDir`, which must exist, entry by entry in archive order: a
// directory entry creates the folder, a file entry its parent folders and the file (replacing
// one of that name). Links are never created or followed: a link already inside `destDir`
// where a folder or file of the archive belongs stops the extraction. Throws FormatError when
// the archive cannot be read or exceeds a limit, IoError when a file cannot be written,
// RefusedPathError for an outside entry under OutsideEntry::refuse. Files written before a
// failure stay.
ZipExtractResult extractZip(const QByteArray& archive, const QString& destDir, const ZipExtractOptions& options);
// The same for an archive file, read by libzip from the disk.
ZipExtractResult extractZipFile(const QString& zipPath, const QString& destDir, const ZipExtractOptions& options);

}  // namespace appshell
