#include "common/zip_extract.h"

#include "common/errors.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <memory>
#include <zip.h>

namespace appshell {

namespace {

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using EntryPtr = std::unique_ptr<zip_file_t, EntryCloser>;

ArchivePtr openArchive(const QByteArray& bytes)
{
    // libzip reads zero bytes as an empty archive; nobody sends a zip that way.
    if (bytes.isEmpty())
        throw FormatError("Invalid zip archive: no data");
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.constData(), zip_uint64_t(bytes.size()), 0, &error);
    if (!source) {
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw FormatError("Invalid zip archive: " + text);
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
        zip_source_free(source);
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw FormatError("Invalid zip archive: " + text);
    }
    zip_error_fini(&error);
    return ArchivePtr(archive);
}

std::string archiveError(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

// Parent folders already made during this extraction, so that 3,000 files in 50 folders cost
// 50 mkpath calls, not 3,000.
class FolderMaker {
public:
    explicit FolderMaker(QString root) : m_root(std::move(root)) {}

    void make(const QString& relative)
    {
        if (relative.isEmpty() || m_made.contains(relative))
            return;
        if (!QDir().mkpath(m_root + u'/' + relative))
            throw IoError("Cannot create directory " + (m_root + u'/' + relative).toStdString());
        m_made.insert(relative);
    }

private:
    QString m_root;
    QSet<QString> m_made;
};

}  // namespace

std::optional<QString> zipEntryRelativePath(const QString& entryName)
{
    if (entryName.startsWith(u'/') || entryName.startsWith(u'\\'))
        return std::nullopt;
    if (entryName.size() >= 2 && entryName[1] == u':' && entryName[0].isLetter())
        return std::nullopt;
    QStringList kept;
    for (const QString& segment : entryName.split(u'/')) {
        if (segment.isEmpty() || segment == u".")
            continue;
        if (segment == u"..") {
            if (kept.isEmpty())
                return std::nullopt;
            kept.removeLast();
            continue;
        }
        kept << segment;
    }
    return kept.join(u'/');
}

ZipExtractResult extractZip(const QByteArray& archiveBytes, const QString& destDir, const ZipExtractOptions& options)
{
    ArchivePtr archive = openArchive(archiveBytes);
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count < 0)
        throw FormatError("Invalid zip archive: " + archiveError(archive.get()));
    if (count > options.maxEntries)
        throw FormatError("Zip archive has " + std::to_string(count) + " entries, more than the limit of "
                          + std::to_string(options.maxEntries));

    struct Entry {
        QString name;
        qint64 size = 0;
    };
    std::vector<Entry> entries;
    entries.reserve(size_t(count));
    qint64 declared = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive.get(), zip_uint64_t(i), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME))
            throw FormatError("Invalid zip archive: " + archiveError(archive.get()));
        const qint64 size = (stat.valid & ZIP_STAT_SIZE) ? qint64(stat.size) : 0;
        declared += size;
        if (size < 0 || declared > options.maxTotalBytes)
            throw FormatError("Zip archive unpacks to more than the limit of " + std::to_string(options.maxTotalBytes)
                              + " bytes");
        entries.push_back({QString::fromUtf8(stat.name), size});
    }

    ZipExtractResult result;
    FolderMaker folders(destDir);
    std::vector<char> buffer(256 * 1024);
    for (zip_int64_t i = 0; i < count; ++i) {
        const Entry& entry = entries[size_t(i)];
        const std::optional<QString> inside = zipEntryRelativePath(entry.name);
        const bool isDirectory = entry.name.endsWith(u'/');
        if (!inside || (inside->isEmpty() && !isDirectory)) {
            if (options.outsideEntry == ZipExtractOptions::OutsideEntry::refuse)
                throw RefusedPathError("Zip entry \"" + entry.name.toStdString() + "\" would be written outside "
                                       + destDir.toStdString());
            result.skipped << entry.name;
            continue;
        }
        const QString& relative = *inside;
        if (isDirectory) {
            folders.make(relative);
            ++result.directories;
            continue;
        }
        const qsizetype slash = relative.lastIndexOf(u'/');
        if (slash > 0)
            folders.make(relative.left(slash));

        EntryPtr source(zip_fopen_index(archive.get(), zip_uint64_t(i), 0));
        if (!source)
            throw FormatError("Cannot read zip entry " + entry.name.toStdString() + ": " + archiveError(archive.get()));
        QFile target(destDir + u'/' + relative);
        if (!target.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw IoError("Cannot write " + target.fileName().toStdString() + ": " + target.errorString().toStdString());
        qint64 written = 0;
        for (;;) {
            const zip_int64_t n = zip_fread(source.get(), buffer.data(), buffer.size());
            if (n < 0)
                throw FormatError("Cannot read zip entry " + entry.name.toStdString() + ": "
                                  + zip_file_strerror(source.get()));
            if (n == 0)
                break;
            written += n;
            result.bytes += n;
            // libzip stops at the declared size, but the total is what protects the disk.
            if (written > entry.size || result.bytes > options.maxTotalBytes)
                throw FormatError("Zip entry " + entry.name.toStdString() + " holds more than its declared size");
            if (target.write(buffer.data(), n) != n)
                throw IoError("Cannot write " + target.fileName().toStdString() + ": "
                              + target.errorString().toStdString());
        }
        if (!target.flush())
            throw IoError("Cannot write " + target.fileName().toStdString() + ": " + target.errorString().toStdString());
        target.close();
        ++result.files;
    }
    return result;
}

}  // namespace appshell
