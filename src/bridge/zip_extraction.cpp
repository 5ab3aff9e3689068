/*
 * Runs the zip extractor with outside entries refused and puts either its file count or the text
 * of any std::exception it throws into the result.
 */
#include "bridge/zip_extraction.h"

#include "common/zip_extract.h"

namespace appshell {

ZipExtraction extractZipArchive(QString zipPath, QString destDir)
{
    ZipExtraction result;
    try {
        ZipExtractOptions options;
        options.outsideEntry = ZipExtractOptions::OutsideEntry::refuse;
        result.fileCount = extractZipFile(zipPath, destDir, options).files;
    } catch (const std::exception& e) {
        result.error = e.what();
    }
    return result;
}

}  // namespace appshell
