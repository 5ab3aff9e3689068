// File helpers shared by every area that writes files.
#pragma once

#include <QByteArray>
#include <QString>

namespace appshell {

// Replaces the file at `path` with `data` so that the path always holds either the old or the
// new content, even if the process dies mid-write: the data goes to a temporary file in the
// same folder, reaches the disk (fsync), and is renamed over the old file. Throws IoError.
void writeFileAtomic(const QString& path, const QByteArray& data);

// Reads a whole file; throws IoError when it cannot be read.
QByteArray readFile(const QString& path);

// Deletes what is at `path`: a file or a link is unlinked, a folder is removed with everything
// in it. Links are never followed, so nothing outside `path` is touched. Returns false when
// nothing was there. Throws IoError.
bool removeTree(const QString& path);

// Makes sure the folder `path` exists for the user alone: missing folders (its parents included)
// are created 0700, and when `path` itself exists, is ours and is open to others, its mode
// becomes 0700 (a link to a folder: the folder's). Returns true when an existing folder was
// tightened. Throws IoError ("Cannot create folder '<path>': <reason>").
bool ensurePrivateFolder(const QString& path);

// A unique temporary name beside `path` ("<path>.tmp-XXXXXX"), not yet created.
QString siblingTempPath(const QString& path);

}  // namespace appshell
