#include "server/tls_socket.h"

#include "common/errors.h"
#include "server/tls_identity.h"

#include <QSocketNotifier>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace appshell {

namespace {

[[noreturn]] void fail(const char* what)
{
    ERR_clear_error();
    throw AppError(QStringLiteral("TLS context: ") + QLatin1StringView(what));
}

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE when the peer has gone;
// this one sends with MSG_NOSIGNAL, as Qt's sockets do.
int fdOf(BIO* bio) { return int(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

int bioWrite(BIO* bio, const char* data, int size)
{
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::send(fdOf(bio), data, size_t(size), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(bio);
    return int(n);
}

int bioRead(BIO* bio, char* data, int size)
{
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::recv(fdOf(bio), data, size_t(size), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_read(bio);
    return int(n);
}

long bioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO* newSocketBio(int fd)
{
    // One method table for the process, made on first use.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "appshell socket");
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_ctrl(m, bioControl);
        return m;
    }();
    BIO* bio = BIO_new(method);
    if (bio) {
        BIO_set_data(bio, reinterpret_cast<void*>(intptr_t(fd)));
        BIO_set_init(bio, 1);
    }
    return bio;
}

}  // namespace

TlsContext::TlsContext(const TlsIdentity& identity) : m_certificate(identity.certificate())
{
    m_ctx = SSL_CTX_new(TLS_server_method());
    if (!m_ctx)
        fail("cannot be made");
    auto use = [this](const QByteArray& certificatePem, const QByteArray& keyPem) {
        BIO* certBio = BIO_new_mem_buf(certificatePem.constData(), int(certificatePem.size()));
        X509* cert = certBio ? PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(certBio);
        BIO* keyBio = BIO_new_mem_buf(keyPem.constData(), int(keyPem.size()));
        EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(keyBio);
        const bool ok = cert && key && SSL_CTX_use_certificate(m_ctx, cert) == 1
                        && SSL_CTX_use_PrivateKey(m_ctx, key) == 1 && SSL_CTX_check_private_key(m_ctx) == 1;
        X509_free(cert);
        EVP_PKEY_free(key);
        return ok;
    };
    if (!use(identity.certificatePem, identity.privateKeyPem) || m_certificate.isNull()) {
        SSL_CTX_free(m_ctx);
        fail("the certificate or key cannot be read");
    }
    SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(m_ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
    // Queued plaintext may move between retries of a write (it is a growing QByteArray), and a
    // write returns after the first records the kernel took. Idle connections give their record
    // buffers back.
    SSL_CTX_set_mode(m_ctx,
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    // Resumption: TLS 1.3 and 1.2 tickets (stateless, sealed with a key made for this run) and a
    // small session cache for 1.2 clients without tickets. The browser keeps one ticket.
    static const unsigned char sessionContext[] = "appshell-local-server";
    SSL_CTX_set_session_id_context(m_ctx, sessionContext, sizeof sessionContext - 1);
    SSL_CTX_set_session_cache_mode(m_ctx, SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_cache_size(m_ctx, 256);
    SSL_CTX_set_timeout(m_ctx, 3600);
    SSL_CTX_set_num_tickets(m_ctx, 1);
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_NONE, nullptr);
}

TlsContext::~TlsContext() { SSL_CTX_free(m_ctx); }

TlsSocket::TlsSocket(qintptr descriptor, const TlsContext& context, QObject* parent)
    : QObject(parent), m_fd(int(descriptor))
{
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    // The tail of a response must not wait for the peer's delayed acknowledgement.
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m_ssl = SSL_new(context.handle());  // holds a reference to the context
    BIO* bio = m_ssl ? newSocketBio(m_fd) : nullptr;
    if (!bio) {
        close();
        return;
    }
    SSL_set_bio(m_ssl, bio, bio);
    SSL_set_accept_state(m_ssl);
    m_readNotifier = new QSocketNotifier(qintptr(m_fd), QSocketNotifier::Read, this);
    m_writeNotifier = new QSocketNotifier(qintptr(m_fd), QSocketNotifier::Write, this);
    m_readNotifier->setEnabled(false);  // until the handshake starts
    m_writeNotifier->setEnabled(false);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &TlsSocket::onReadable);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &TlsSocket::onWritable);
}

TlsSocket::~TlsSocket()
{
    if (m_fd >= 0)
        ::close(m_fd);
    SSL_free(m_ssl);
}

void TlsSocket::startServerEncryption()
{
    if (m_state != State::idle)
        return;
    m_state = State::handshaking;
    handshake();
}

void TlsSocket::handshake()
{
    ERR_clear_error();
    const int result = SSL_do_handshake(m_ssl);
    if (result != 1) {
        if (handleError(result))
            updateNotifiers();
        return;
    }
    m_state = State::encrypted;
    updateNotifiers();
    Q_EMIT encrypted();
    // The first request may have come with the end of the handshake.
    if (m_state == State::encrypted)
        readRecords();
}

void TlsSocket::onReadable()
{
    if (m_state == State::handshaking) {
        handshake();
        return;
    }
    if (m_state != State::encrypted)
        return;
    readRecords();
    // A write that waited for the peer (a key update) may go on now.
    if (m_state == State::encrypted && bytesToWrite() > 0 && !m_wantWrite) {
        const qint64 sent = flush();
        if (sent > 0)
            Q_EMIT bytesWritten(sent);
    }
}

void TlsSocket::onWritable()
{
    m_wantWrite = false;
    if (m_state == State::handshaking) {
        handshake();
        return;
    }
    if (m_state != State::encrypted)
        return;
    const qint64 sent = flush();
    if (m_state != State::encrypted)
        return;
    if (m_closeWhenFlushed && bytesToWrite() == 0) {
        disconnectFromHost();
        return;
    }
    updateNotifiers();
    if (sent > 0)
        Q_EMIT bytesWritten(sent);
}

void TlsSocket::readRecords()
{
    bool got = false;
    while (m_state == State::encrypted && m_input.size() < m_readCap) {
        const qsizetype had = m_input.size();
        const qint64 room = m_readCap - had;
        m_input.resize(had + room);
        size_t n = 0;
        ERR_clear_error();
        const int result = SSL_read_ex(m_ssl, m_input.data() + had, size_t(room), &n);
        m_input.resize(had + qsizetype(result == 1 ? n : 0));
        if (result == 1) {
            got = true;
            continue;
        }
        if (!handleError(result))
            return;
        break;
    }
    updateNotifiers();
    if (got)
        Q_EMIT readyRead();
}

QByteArray TlsSocket::read(qint64 maxSize)
{
    QByteArray out;
    if (maxSize >= m_input.size()) {
        out.swap(m_input);
    } else {
        out = m_input.left(maxSize);
        m_input.remove(0, maxSize);
    }
    if (m_state == State::encrypted) {
        updateNotifiers();
        // Records the library has already taken from the kernel raise no notifier.
        if (SSL_pending(m_ssl) > 0)
            QMetaObject::invokeMethod(this, &TlsSocket::readRecords, Qt::QueuedConnection);
    }
    return out;
}

void TlsSocket::write(const QByteArray& data)
{
    if (m_state == State::closed || m_closeWhenFlushed || data.isEmpty())
        return;
    if (m_outputOffset == m_output.size()) {
        m_output.resize(0);  // keeps the allocation
        m_outputOffset = 0;
    }
    m_output.append(data);
    if (m_state == State::encrypted && !m_wantWrite) {
        flush();
        if (m_state == State::encrypted)
            updateNotifiers();
    }
}

qint64 TlsSocket::flush()
{
    qint64 sent = 0;
    while (m_outputOffset < m_output.size()) {
        size_t n = 0;
        ERR_clear_error();
        const int result =
            SSL_write_ex(m_ssl, m_output.constData() + m_outputOffset, size_t(m_output.size() - m_outputOffset), &n);
        if (result == 1) {
            m_outputOffset += qint64(n);
            sent += qint64(n);
            continue;
        }
        if (!handleError(result))
            return sent;
        break;
    }
    if (m_outputOffset == m_output.size()) {
        m_output.resize(0);
        m_outputOffset = 0;
    }
    return sent;
}

bool TlsSocket::handleError(int result)
{
    switch (SSL_get_error(m_ssl, result)) {
    case SSL_ERROR_WANT_READ: return true;
    case SSL_ERROR_WANT_WRITE: m_wantWrite = true; return true;
    default:
        // The peer closed, reset or spoke no TLS: nothing more to say on this connection.
        ERR_clear_error();
        close();
        return false;
    }
}

void TlsSocket::updateNotifiers()
{
    if (m_state == State::closed)
        return;
    m_writeNotifier->setEnabled(m_wantWrite);
    m_readNotifier->setEnabled(m_state == State::handshaking || m_input.size() < m_readCap);
}

void TlsSocket::disconnectFromHost()
{
    if (m_state == State::closed)
        return;
    m_closeWhenFlushed = true;
    if (m_state == State::encrypted && bytesToWrite() > 0)
        return;  // onWritable comes back here once the queue is out
    if (m_state == State::encrypted) {
        ERR_clear_error();
        SSL_shutdown(m_ssl);  // close_notify, without waiting for the peer's
        ERR_clear_error();
    }
    close();
}

void TlsSocket::abort() { close(); }

void TlsSocket::close()
{
    if (m_state == State::closed)
        return;
    m_state = State::closed;
    if (m_readNotifier)
        m_readNotifier->setEnabled(false);
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(false);
    m_output.clear();
    m_outputOffset = 0;
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    Q_EMIT disconnected();
}

}  // namespace appshell
