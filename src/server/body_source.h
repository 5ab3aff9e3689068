// Response bodies that are produced piece by piece while the connection drains, so that a large
// file is never held in memory.
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

namespace appshell {

class CtrCipher;

class BodySource {
public:
    virtual ~BodySource() = default;
    // Appends up to `max` next bytes to `out`. Throws when the data cannot be produced.
    virtual void readChunk(QByteArray& out, qint64 max) = 0;
    virtual bool atEnd() const = 0;
    // Bytes still to come, or -1 when that is not known.
    virtual qint64 remaining() const { return -1; }
    // Called when producing or sending the body failed after the head went out; the connection
    // is closed afterwards.
    virtual void failed(const QString& errorText) { Q_UNUSED(errorText); }
};

// An open file's descriptor, closed with this object.
class OpenFile {
public:
    OpenFile(int descriptor, QString path) : m_fd(descriptor), m_path(std::move(path)) {}
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int descriptor() const { return m_fd; }
    const QString& path() const { return m_path; }

private:
    int m_fd;
    QString m_path;
};

// Bytes first..first+length-1 of a file that is already open.
class FileBodySource : public BodySource {
public:
    FileBodySource(std::unique_ptr<OpenFile> file, qint64 first, qint64 length);
    void readChunk(QByteArray& out, qint64 max) override;
    bool atEnd() const override { return m_remaining == 0; }
    qint64 remaining() const override { return m_remaining; }

protected:
    std::unique_ptr<OpenFile> m_file;
    // Where the next chunk is read (with pread: no seek of its own).
    qint64 m_offset;
    qint64 m_remaining;
};

// A file encrypted with AES-CTR, decrypted while it is read. Reading starts at the block boundary
// at or before the first wanted byte; `skip` bytes of plaintext are dropped before output.
class DecryptingBodySource : public FileBodySource {
public:
    DecryptingBodySource(std::unique_ptr<OpenFile> file, std::unique_ptr<CtrCipher> cipher, qint64 blockStart,
                         qint64 skip, qint64 length);
    ~DecryptingBodySource() override;
    void readChunk(QByteArray& out, qint64 max) override;
    void failed(const QString& errorText) override;

private:
    std::unique_ptr<CtrCipher> m_cipher;
    qint64 m_skip;
};

}  // namespace appshell
