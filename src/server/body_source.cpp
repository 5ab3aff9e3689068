#include "server/body_source.h"

#include "common/errors.h"
#include "common/logger.h"
#include "server/stream_sessions.h"

namespace appshell {

namespace {
const Logger kLog("FileServer");
}

FileBodySource::FileBodySource(std::unique_ptr<QFile> file, qint64 first, qint64 length)
    : m_file(std::move(file)), m_remaining(length)
{
    if (first > 0 && !m_file->seek(first))
        throw IoError(QStringLiteral("Cannot seek in ") + m_file->fileName() + QStringLiteral(": ")
                      + m_file->errorString());
}

void FileBodySource::readChunk(QByteArray& out, qint64 max)
{
    const qint64 want = std::min(max, m_remaining);
    if (want <= 0)
        return;
    const qsizetype before = out.size();
    out.resize(before + want);
    const qint64 got = m_file->read(out.data() + before, want);
    if (got <= 0) {
        out.resize(before);
        // The file shrank or failed under us: the promised length can no longer be kept.
        throw IoError(got < 0 ? m_file->errorString() : QStringLiteral("Unexpected end of file ") + m_file->fileName());
    }
    out.resize(before + got);
    m_remaining -= got;
}

DecryptingBodySource::DecryptingBodySource(std::unique_ptr<QFile> file, std::unique_ptr<CtrCipher> cipher,
                                           qint64 blockStart, qint64 skip, qint64 length)
    : FileBodySource(std::move(file), blockStart, length + skip), m_cipher(std::move(cipher)), m_skip(skip)
{
}

DecryptingBodySource::~DecryptingBodySource() = default;

void DecryptingBodySource::readChunk(QByteArray& out, qint64 max)
{
    const qsizetype before = out.size();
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
