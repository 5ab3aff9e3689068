/*
 * Reads the encrypted log files from a folder or a zip archive, decrypts each and hands it to the
 * sink in written order. Both readers first collect the matching names into a map keyed by (day,
 * index), so files come out by day string and then by numeric index: a2 before a10, whatever the
 * directory or archive order. A file that cannot be read or decrypted still reaches the sink, as a
 * LogFile with its error set, and the remaining files are still read.
 */
#include "diagnostics/log_reader.h"

#include "common/errors.h"
#include "common/file_util.h"
#include "services/crypto_service.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <map>
#include <zip.h>

namespace appshell {

// Example: "x/250307/a12.bin" gives day "250307" and index 12. An index too large for int makes
// toInt fail, so the name is rejected.
bool logFileOrder(const QString& name, QString* day, int* index)
{
    // The index must start with 1-9, so "a0.bin" and "a01.bin" are not log files. The optional
    // leading slash lets entries nested under a folder in a zip match.
    static const QRegularExpression pattern(QStringLiteral("(?:^|/)(\\d{6})/a([1-9]\\d*)\\.bin$"));
    const auto match = pattern.match(name);
    if (!match.hasMatch())
        return false;
    *day = match.captured(1);
    bool ok = false;
    *index = match.captured(2).toInt(&ok);
    return ok;
}

namespace {
using Ordered = std::map<std::pair<QString, int>, QString>;  // (day, index) -> name

LogFile decode(const QString& name, const QByteArray& content, const CryptoService& crypto)
{
    LogFile file {name, {}, {}};
    try {
        // The file bytes are taken as Latin-1 text. On failure the text stays empty and the
        // exception message becomes the error.
        file.text = crypto.decryptString(QString::fromLatin1(content));
    } catch (const std::exception& e) {
        file.error = QString::fromStdString(e.what());
    }
    return file;
}

void readZip(const QString& path, const CryptoService& crypto, const std::function<void(const LogFile&)>& sink)
{
    int errorCode = 0;
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &errorCode);
    if (!archive)
        throw IoError(QStringLiteral("Cannot open the archive '") + path + QStringLiteral("'"));
    Ordered order;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    std::map<QString, zip_uint64_t> indexOf;
    for (zip_int64_t i = 0; i < count; ++i) {
        const QString name = QString::fromUtf8(zip_get_name(archive, zip_uint64_t(i), ZIP_FL_ENC_GUESS));
        QString day;
        int index = 0;
        if (logFileOrder(name, &day, &index)) {
            // Two entries with the same day and index under different prefixes share one key; the
            // later one in the archive replaces the earlier.
            order[{day, index}] = name;
            indexOf[name] = zip_uint64_t(i);
        }
    }
    for (const auto& [key, name] : order) {
        zip_stat_t st;
        zip_stat_init(&st);
        QByteArray content;
        zip_file_t* entry = nullptr;
        // Entries without a known size, or larger than 64 MiB, are reported as unreadable instead
        // of being allocated.
        if (zip_stat_index(archive, indexOf[name], 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)
            && st.size <= 64u * 1024 * 1024 && (entry = zip_fopen_index(archive, indexOf[name], 0))) {
            content.resize(qsizetype(st.size));
            const zip_int64_t n = zip_fread(entry, content.data(), st.size);
            zip_fclose(entry);
            if (n != zip_int64_t(st.size)) {
                sink(LogFile {name, {}, QStringLiteral("cannot read the archive entry")});
                continue;
            }
            sink(decode(name, content, crypto));
        } else {
            sink(LogFile {name, {}, QStringLiteral("cannot read the archive entry")});
        }
    }
    zip_discard(archive);
}

void readFolder(const QString& folder, const CryptoService& crypto, const std::function<void(const LogFile&)>& sink)
{
    QString root = folder;
    // Accept the application support directory too.
    if (QFileInfo(QDir(folder).filePath(QStringLiteral("k9m2x7f4"))).isDir())
        root = QDir(folder).filePath(QStringLiteral("k9m2x7f4"));
    Ordered order;
    const QDir base(root);
    for (QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        // Names relative to the root give the same "yymmdd/aN.bin" form that archive entries
        // carry.
        const QString name = base.relativeFilePath(it.next());
        QString day;
        int index = 0;
        if (logFileOrder(name, &day, &index))
            order[{day, index}] = name;
    }
    for (const auto& [key, name] : order) {
        try {
            sink(decode(name, readFile(base.filePath(name)), crypto));
        } catch (const std::exception& e) {
            sink(LogFile {name, {}, QString::fromStdString(e.what())});
        }
    }
}
}  // namespace

void readLogs(const QString& source, const CryptoService& crypto, const std::function<void(const LogFile&)>& sink)
{
    // Neither a directory nor a regular file (missing path included) throws.
    const QFileInfo info(source);
    if (info.isDir())
        readFolder(source, crypto, sink);
    else if (info.isFile())
        readZip(source, crypto, sink);
    else
        throw IoError(QStringLiteral("No such log folder or archive: '") + source + QStringLiteral("'"));
}

}  // namespace appshell
