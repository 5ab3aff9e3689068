#include "bridge/zip_extraction.h"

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
[[noreturn]] void failErrno(const QString& what, const QByteArray& path, int err)
{
    throw IoError(what + QStringLiteral(" '") + QFile::decodeName(path) + QStringLiteral("': ")
                  + QString::fromLocal8Bit(std::strerror(err)));
}

class Extractor {
public:
    explicit Extractor(const QString& dest) : m_dest(QFile::encodeName(dest)) {}

    // Makes the folder `dest/segments[0..count)`, refusing any part that is a link: a link left
    // in the destination must not carry later entries out of it.
    QByteArray makeFolders(const QStringList& segments, qsizetype count)
    {
        QByteArray path = m_dest;
        for (qsizetype i = 0; i < count; ++i) {
            path += '/' + QFile::encodeName(segments[i]);
            if (m_madeFolders.count(path.toStdString()))
                continue;
            if (::mkdir(path.constData(), 0777) != 0) {
                const int err = errno;
                struct stat st {};
                if (err != EEXIST || ::lstat(path.constData(), &st) != 0)
                    failErrno(QStringLiteral("Cannot create folder"), path, err);
                if (!S_ISDIR(st.st_mode))
                    failErrno(QStringLiteral("Not a folder"), path, ENOTDIR);
            }
            m_madeFolders.insert(path.toStdString());
        }
        return path;
    }

    void writeEntry(zip_t* archive, zip_uint64_t index, const QByteArray& target)
    {
        std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(zip_fopen_index(archive, index, 0), &zip_fclose);
        if (!entry)
            throw IoError(QStringLiteral("Cannot read archive entry: ") + QString::fromUtf8(zip_strerror(archive)));
        // O_NOFOLLOW: an existing link at the target is an error, never a way out.
        const int fd = ::open(target.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0)
            failErrno(QStringLiteral("Cannot write"), target, errno);
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer {fd};
        for (;;) {
            const zip_int64_t n = zip_fread(entry.get(), m_buffer.data(), m_buffer.size());
            if (n < 0)
                throw IoError(QStringLiteral("Cannot read archive entry: ")
                              + QString::fromUtf8(zip_file_strerror(entry.get())));
            if (n == 0)
                break;
            zip_int64_t done = 0;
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

private:
    QByteArray m_dest;
    std::unordered_set<std::string> m_madeFolders;
    std::vector<char> m_buffer = std::vector<char>(256 * 1024);
};

int extract(const QString& zipPath, const QString& destDir)
{
    int error = 0;
    std::unique_ptr<zip_t, decltype(&zip_discard)> archive(
        zip_open(QFile::encodeName(zipPath).constData(), ZIP_RDONLY, &error), &zip_discard);
    if (!archive) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, error);
        const QString text = QString::fromUtf8(zip_error_strerror(&ze));
        zip_error_fini(&ze);
        throw FormatError(QStringLiteral("Cannot open archive '") + zipPath + QStringLiteral("': ") + text);
    }
    Extractor extractor(destDir);
    int files = 0;
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* rawName = zip_get_name(archive.get(), zip_uint64_t(i), ZIP_FL_ENC_GUESS);
        if (!rawName)
            throw FormatError(QStringLiteral("Cannot read archive entry name: ")
                              + QString::fromUtf8(zip_strerror(archive.get())));
        const QString name = QString::fromUtf8(rawName);
        const bool isFolder = name.endsWith(u'/') || name.endsWith(u'\\');
        const std::optional<QStringList> segments = containedSegments(name);
        if (!segments || (segments->isEmpty() && !isFolder))
            throw RefusedPathError(QStringLiteral("Refusing archive entry outside the destination: ") + name);
        if (isFolder) {
            extractor.makeFolders(*segments, segments->size());
            continue;
        }
        const QByteArray parent = extractor.makeFolders(*segments, segments->size() - 1);
        extractor.writeEntry(archive.get(), zip_uint64_t(i), parent + '/' + QFile::encodeName(segments->last()));
        ++files;
    }
    return files;
}
}  // namespace

ZipExtraction extractZipArchive(QString zipPath, QString destDir)
{
    ZipExtraction result;
    try {
        result.fileCount = extract(zipPath, destDir);
    } catch (const std::exception& e) {
        result.error = e.what();
    }
    return result;
}

}  // namespace appshell
