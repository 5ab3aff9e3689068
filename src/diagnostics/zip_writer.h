// Writes a zip archive of a folder: one entry per folder and file below it, named by its path
// relative to the folder.
#pragma once

#include <QString>

namespace appshell {

// Throws IoError on failure; the archive path is created (it must not exist).
void zipFolder(const QString& folder, const QString& archivePath);

}  // namespace appshell
