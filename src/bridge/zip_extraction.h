// Extraction of a zip archive into a folder, for a worker thread: it owns its arguments and
// reports failures in its result instead of throwing across the thread.
#pragma once

#include <QString>
#include <optional>
#include <string>

namespace appshell {

struct ZipExtraction {
    int fileCount = 0;
    std::optional<std::string> error;  // set when the extraction stopped
};

// Writes every entry of the archive at `zipPath` below `destDir` (which must exist), in archive
// order. An entry whose name is absolute, drive-qualified or climbs out with "..", or whose
// folder below `destDir` is a link, stops the extraction; entries written before it stay.
ZipExtraction extractZipArchive(QString zipPath, QString destDir);

}  // namespace appshell
