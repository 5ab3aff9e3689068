// A server-side TLS connection on an accepted socket descriptor, driven by the event loop with
// OpenSSL directly. All connections share one TlsContext: the certificate and key are parsed
// once, and a browser that reconnects resumes its session instead of a full handshake (the
// RSA signature is most of what a new connection costs).
#pragma once

#include <QByteArray>
#include <QObject>
#include <QSslCertificate>
#include <memory>

class QSocketNotifier;
struct ssl_ctx_st;
struct ssl_st;

namespace appshell {

struct TlsIdentity;

class TlsContext {
public:
    // Throws AppError when the certificate or key cannot be used.
    explicit TlsContext(const TlsIdentity& identity);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    ssl_ctx_st* handle() const { return m_ctx; }
    const QSslCertificate& certificate() const { return m_certificate; }

private:
    ssl_ctx_st* m_ctx = nullptr;
    QSslCertificate m_certificate;
};

class TlsSocket : public QObject {
    Q_OBJECT
public:
    // Takes ownership of `descriptor` (closed with the socket). `context` must outlive the socket
    // only until the constructor returns: the connection holds a reference of its own.
    TlsSocket(qintptr descriptor, const TlsContext& context, QObject* parent = nullptr);
    ~TlsSocket() override;

    // Starts the server side of the handshake; encrypted() follows on success, disconnected() on
    // failure.
    void startServerEncryption();
    bool isEncrypted() const { return m_state == State::encrypted; }
    bool isOpen() const { return m_state != State::closed; }

    // Decrypted bytes are read from the peer only while fewer than this many wait here; the
    // rest waits in the kernel.
    void setReadBufferSize(qint64 size) { m_readCap = size; }
    qint64 bytesAvailable() const { return m_input.size(); }
    QByteArray read(qint64 maxSize);

    // Encrypts `data` at once and hands the records to the kernel, as many as it takes now.
    void write(const QByteArray& data);
    // write() and disconnectFromHost() with the records and the close_notify in one send.
    void writeLast(const QByteArray& data);
    // Encrypted bytes that the kernel has not taken yet.
    qint64 bytesToWrite() const;

    // Sends what is queued, then closes.
    void disconnectFromHost();
    // Closes at once, dropping what is queued.
    void abort();

Q_SIGNALS:
    void encrypted();
    void readyRead();
    // Queued bytes went to the kernel (emitted from the event loop, never from inside write()).
    void bytesWritten(qint64 bytes);
    // Once, when the connection has ended for whatever reason.
    void disconnected();

private:
    enum class State { idle, handshaking, encrypted, closed };

    // The records OpenSSL writes, collected and sent together after each call into it: a
    // handshake's flight or a response's records then leave in one system call.
    struct Wire {
        int fd = -1;
        QByteArray out;
        qint64 offset = 0;
    };

    void onReadable();
    void onWritable();
    void handshake();
    // Encrypts `data` onto the wire; false when the connection cannot take it.
    bool encrypt(const QByteArray& data);
    void readRecords();
    // Sends what the wire holds; the bytes sent, or -1 when the connection is over.
    qint64 sendWire();
    // Handles a failed SSL call; false when the connection is over.
    bool handleError(int result);
    void updateNotifiers();
    void close();

    Wire m_wire;
    ssl_st* m_ssl = nullptr;
    State m_state = State::idle;
    QSocketNotifier* m_readNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;
    qint64 m_readCap = 64 * 1024;
    QByteArray m_input;
    bool m_closeWhenFlushed = false;
};

}  // namespace appshell
