// Reads encrypted log files back, from a log folder or from a shared logs.zip, in the order
// they were written: day folder, then file index.
#pragma once

#include <QString>
#include <functional>

namespace appshell {

class CryptoService;

struct LogFile {
    QString name;   // "250307/a2.bin"
    QString text;   // decrypted lines, each ended by "\n"
    QString error;  // set when the file could not be decrypted
};

// `source` is a log folder (the one holding the day folders, or the application support
// directory above it) or a zip archive. Throws IoError when it cannot be opened.
void readLogs(const QString& source, const CryptoService& crypto, const std::function<void(const LogFile&)>& sink);

// "yymmdd/aN.bin" ordering key; false for names that are not log files.
bool logFileOrder(const QString& name, QString* day, int* index);

}  // namespace appshell
