// Zip archives built in memory for tests and benchmarks, with any entry names (including the
// hostile ones an archive from outside may carry).
#pragma once

#include <QByteArray>
#include <QString>
#include <utility>
#include <vector>

namespace appshell::test {

struct ZipEntry {
    QString name;  // ends with "/" for a directory entry
    QByteArray content;
};

enum class ZipCompression { store, deflate };

QByteArray buildZip(const std::vector<ZipEntry>& entries, ZipCompression compression = ZipCompression::deflate);

}  // namespace appshell::test
