/*
 * Streams a byte range of an open file as a response body, one chunk per readChunk. Reads use
 * pread at a tracked offset, so no shared file position is involved. An early end of file or a
 * failed read throws IoError. DecryptingBodySource starts at blockStart and reads skip extra bytes
 * first. It runs the CtrCipher over everything it reads, then drops those leading bytes.
 */
#include "server/body_source.h"

#include "common/errors.h"
#include "common/logger.h"
#include "server/stream_sessions.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace appshell {

namespace {
const Logger kLog("FileServer");
}

OpenFile::~OpenFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

FileBodySource::FileBodySource(std::unique_ptr<OpenFile> file, qint64 first, qint64 length)
    : m_file(std::move(file)), m_offset(first), m_remaining(length)
{
}

void FileBodySource::readChunk(QByteArray& out, qint64 max)
{
    const qint64 want = std::min(max, m_remaining);
    if (want <= 0)
        return;
    const qsizetype before = out.size();
    // The buffer grows first and shrinks back to what pread returned, so a short read leaves no
    // stray bytes.
    out.resize(before + want);
    ssize_t got = 0;
    do
        got = ::pread(m_file->descriptor(), out.data() + before, size_t(want), off_t(m_offset));
    while (got < 0 && errno == EINTR);
    if (got <= 0) {
        out.resize(before);
        // The file shrank or failed under us: the promised length can no longer be kept.
        throw IoError(got < 0 ? QStringLiteral("Cannot read ") + m_file->path() + QStringLiteral(": ")
                                    + QString::fromLocal8Bit(std::strerror(errno))
                              : QStringLiteral("Unexpected end of file ") + m_file->path());
    }
    out.resize(before + qsizetype(got));
    m_offset += got;
    m_remaining -= got;
}

DecryptingBodySource::DecryptingBodySource(std::unique_ptr<OpenFile> file, std::unique_ptr<CtrCipher> cipher,
                                           qint64 blockStart, qint64 skip, qint64 length)
    : FileBodySource(std::move(file), blockStart, length + skip), m_cipher(std::move(cipher)), m_skip(skip)
{
}

DecryptingBodySource::~DecryptingBodySource() = default;

void DecryptingBodySource::readChunk(QByteArray& out, qint64 max)
{
    const qsizetype before = out.size();
    // Asking for max + m_skip keeps the useful part at max. For example, with skip 5 and max 100,
    // 105 bytes are read and deciphered, and the first 5 are removed.
    FileBodySource::readChunk(out, max + m_skip);
    char* data = out.data() + before;
    const qsizetype count = out.size() - before;
    m_cipher->apply(data, count);
    if (m_skip > 0) {
        const qsizetype drop = std::min<qsizetype>(m_skip, count);
        out.remove(before, drop);
        m_skip -= drop;
    }
}

void DecryptingBodySource::failed(const QString& errorText)
{
    kLog.info(QStringLiteral("decrypt-audio stream ended early: ") + errorText);
}

}  // namespace appshell
