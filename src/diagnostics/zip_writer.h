// Writes a zip archive of a folder: one entry per folder and file below it, named by its path
// relative to the folder.
#pragma once

#include <QString>

namespace appshell {

// Throws IoError on failure; the archive path is created (it must not exist).
void zipFolder(const QString& folder, const QString& archivePath);

// Zips `folder` to `archivePath` (which may exist) with mode 0600. The archive is built in a
// private folder beside its path and renamed into place: on a shared temp folder another user's
// file or link there is replaced, never written through, and no one else can open the archive
// while it is written. Throws IoError on failure.
void zipFolderPrivate(const QString& folder, const QString& archivePath);

}  // namespace appshell
