/*
 * Unpacks a zip archive, read from memory or from disk through libzip, into an existing folder.
 * Both entry points open the archive into an owning pointer that discards it on every exit, then
 * run a fresh Extractor over it. The Extractor works in two passes: first it reads every entry's
 * name and declared size and checks the entry count and the size sum against the limits before
 * anything is written; then it validates each name with containedSegments, creates the parent
 * folders and streams the entry's bytes to disk while counting them. Folders are created one
 * component at a time and any existing non-folder, a link included, stops the extraction. Files
 * are opened without following links.
 */
#include "common/zip_extract.h"

#include "common/errors.h"
#include "common/path_util.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>
#include <zip.h>

namespace appshell {

namespace {

struct ArchiveCloser {
    // zip_discard closes the archive without writing anything back.
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using EntryPtr = std::unique_ptr<zip_file_t, EntryCloser>;

// The error number is passed in because it was captured before later calls could change errno.
[[noreturn]] void failErrno(const QString& what, const QByteArray& path, int err)
{
    throw IoError(what + QStringLiteral(" '") + QFile::decodeName(path) + QStringLiteral("': ")
                  + QString::fromLocal8Bit(std::strerror(err)));
}

[[noreturn]] void cannotOpen(const QString& source, zip_error_t* error)
{
    // The text is copied before zip_error_fini releases the error.
    const std::string text = zip_error_strerror(error);
    zip_error_fini(error);
    throw FormatError("Cannot open archive" + (source.isEmpty() ? std::string() : " '" + source.toStdString() + "'")
                      + ": " + text);
}

ArchivePtr openBuffer(const QByteArray& bytes)
{
    zip_error_t error;
    zip_error_init(&error);
    // libzip reads zero bytes as an empty archive; nobody sends a zip that way.
    if (bytes.isEmpty()) {
        zip_error_set(&error, ZIP_ER_NOZIP, 0);
        cannotOpen({}, &error);
    }
    // With 0 as the last argument libzip does not free the buffer, so `bytes` must stay alive as
    // long as the archive; extractZip's caller keeps it alive through the whole call.
    zip_source_t* source = zip_source_buffer_create(bytes.constData(), zip_uint64_t(bytes.size()), 0, &error);
    if (!source)
        cannotOpen({}, &error);
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
        // When zip_open_from_source fails, the source still belongs to the caller.
        zip_source_free(source);
        cannotOpen({}, &error);
    }
    zip_error_fini(&error);
    return ArchivePtr(archive);
}

ArchivePtr openFile(const QString& path)
{
    int code = 0;
    // zip_open reports failure only as an integer code, so it is wrapped in a zip_error_t for the
    // message.
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &code);
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        cannotOpen(path, &error);
    }
    return ArchivePtr(archive);
}

std::string archiveError(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

struct EntryInfo {
    QString name;
    qint64 size = 0;  // as the archive's directory declares it
};

class Extractor {
public:
    Extractor(const QString& dest, const ZipExtractOptions& options)
        : m_dest(QFile::encodeName(dest)), m_options(options)
    {
    }

    ZipExtractResult run(zip_t* archive)
    {
        const zip_int64_t count = zip_get_num_entries(archive, 0);
        if (count < 0)
            throw FormatError("Cannot read archive: " + archiveError(archive));
        if (count > m_options.maxEntries)
            throw FormatError("Zip archive has " + std::to_string(count) + " entries, more than the limit of "
                              + std::to_string(m_options.maxEntries));

        // Every name and size is read first, so a limit that is exceeded stops the run before a
        // single file is written.
        std::vector<EntryInfo> entries;
        entries.reserve(size_t(count));
        qint64 declared = 0;
        for (zip_int64_t i = 0; i < count; ++i) {
            zip_stat_t stat;
            zip_stat_init(&stat);
            if (zip_stat_index(archive, zip_uint64_t(i), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME))
                throw FormatError("Cannot read archive entry name: " + archiveError(archive));
            // An entry with no known size counts as 0, so any data it decodes later exceeds its
            // declared size and stops the run.
            const qint64 size = (stat.valid & ZIP_STAT_SIZE) ? qint64(stat.size) : 0;
            // Compared by subtraction so the sum cannot overflow: with a limit of 100, 60 already
            // declared and a size of 50, 50 > 40 throws.
            if (size < 0 || size > m_options.maxTotalBytes - declared)
                throw FormatError("Zip archive unpacks to more than the limit of "
                                  + std::to_string(m_options.maxTotalBytes) + " bytes");
            declared += size;
            entries.push_back({QString::fromUtf8(stat.name), size});
        }

        for (zip_int64_t i = 0; i < count; ++i) {
            const EntryInfo& entry = entries[size_t(i)];
            const bool isFolder = entry.name.endsWith(u'/') || entry.name.endsWith(u'\\');
            const std::optional<QStringList> segments = containedSegments(entry.name);
            // An empty result for a file counts as outside: "a/.." names no file. "./" is empty
            // but a folder, so it creates nothing and still counts as one directory.
            if (!segments || (segments->isEmpty() && !isFolder)) {
                if (m_options.outsideEntry == ZipExtractOptions::OutsideEntry::refuse)
                    throw RefusedPathError(QStringLiteral("Refusing archive entry outside the destination: ")
                                           + entry.name);
                m_result.skipped << entry.name;
                continue;
            }
            if (isFolder) {
                makeFolders(*segments, segments->size());
                ++m_result.directories;
                continue;
            }
            // For "a/b.txt" only "a" is made, and the file is written to dest/a/b.txt.
            const QByteArray parent = makeFolders(*segments, segments->size() - 1);
            writeEntry(archive, zip_uint64_t(i), entry, parent + '/' + QFile::encodeName(segments->last()));
            ++m_result.files;
        }
        return m_result;
    }

private:
    // Makes the folder `dest/segments[0..count)`, refusing any part that is a link: a link left
    // in the destination must not carry later entries out of it.
    QByteArray makeFolders(const QStringList& segments, qsizetype count)
    {
        QByteArray path = m_dest;
        for (qsizetype i = 0; i < count; ++i) {
            path += '/' + QFile::encodeName(segments[i]);
            // A folder already made or checked in this run is skipped without another mkdir.
            if (m_madeFolders.count(path.toStdString()))
                continue;
            if (::mkdir(path.constData(), 0777) != 0) {
                const int err = errno;
                struct stat st {};
                // lstat, not stat: a link at this place reports as a link, not as the folder it
                // points to, so it fails the folder check below.
                if (err != EEXIST || ::lstat(path.constData(), &st) != 0)
                    failErrno(QStringLiteral("Cannot create folder"), path, err);
                if (!S_ISDIR(st.st_mode))
                    failErrno(QStringLiteral("Not a folder"), path, ENOTDIR);
            }
            m_madeFolders.insert(path.toStdString());
        }
        return path;
    }

    void writeEntry(zip_t* archive, zip_uint64_t index, const EntryInfo& entry, const QByteArray& target)
    {
        // Closed on every exit, exceptions included.
        EntryPtr source(zip_fopen_index(archive, index, 0));
        if (!source)
            throw FormatError("Cannot read archive entry " + entry.name.toStdString() + ": " + archiveError(archive));
        // O_NOFOLLOW: an existing link at the target is an error, never a way out.
        const int fd = ::open(target.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0)
            failErrno(QStringLiteral("Cannot write"), target, errno);
        // Closes the descriptor on every exit, a throw included.
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer {fd};
        qint64 written = 0;
        for (;;) {
            const zip_int64_t n = zip_fread(source.get(), m_buffer.data(), m_buffer.size());
            if (n < 0)
                throw FormatError("Cannot read archive entry " + entry.name.toStdString() + ": "
                                  + zip_file_strerror(source.get()));
            if (n == 0)
                break;
            written += n;
            // The total across all entries, checked against the archive-wide limit.
            m_result.bytes += n;
            // libzip stops at the declared size, but the count is what protects the disk.
            if (written > entry.size || m_result.bytes > m_options.maxTotalBytes)
                throw FormatError("Zip entry " + entry.name.toStdString() + " holds more than its declared size");
            zip_int64_t done = 0;
            // write may accept fewer bytes than asked or be interrupted, so it is retried until
            // the whole chunk is written.
            while (done < n) {
                const ssize_t w = ::write(fd, m_buffer.data() + done, size_t(n - done));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w < 0)
                    failErrno(QStringLiteral("Cannot write"), target, errno);
                done += w;
            }
        }
    }

    QByteArray m_dest;
    // A reference: the options must outlive the Extractor, which each entry point uses only within
    // a single expression.
    const ZipExtractOptions& m_options;
    ZipExtractResult m_result;
    std::unordered_set<std::string> m_madeFolders;
    // One 256 KiB buffer per extraction, reused for every entry.
    std::vector<char> m_buffer = std::vector<char>(256 * 1024);
};

}  // namespace

ZipExtractResult extractZip(const QByteArray& archive, const QString& destDir, const ZipExtractOptions& options)
{
    // The archive is discarded when this returns or throws.
    ArchivePtr zip = openBuffer(archive);
    return Extractor(destDir, options).run(zip.get());
}

ZipExtractResult extractZipFile(const QString& zipPath, const QString& destDir, const ZipExtractOptions& options)
{
    ArchivePtr zip = openFile(zipPath);
    return Extractor(destDir, options).run(zip.get());
}

}  // namespace appshell
