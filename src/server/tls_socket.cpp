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

// The BIO under every connection: reads come straight from the socket; records written are
// collected in the connection's wire buffer, which TlsSocket::sendWire hands to the kernel with
// MSG_NOSIGNAL (OpenSSL's own socket BIO writes each record with write(), which also raises
// SIGPIPE when the peer has gone).
template <typename Wire>
Wire* wireOf(BIO* bio)
{
    return static_cast<Wire*>(BIO_get_data(bio));
}

template <typename Wire>
int bioWrite(BIO* bio, const char* data, int size)
{
    BIO_clear_retry_flags(bio);
    wireOf<Wire>(bio)->out.append(data, size);
    return size;
}

template <typename Wire>
int bioRead(BIO* bio, char* data, int size)
{
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::recv(wireOf<Wire>(bio)->fd, data, size_t(size), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_read(bio);
    return int(n);
}

long bioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

template <typename Wire>
BIO* newWireBio(Wire* wire)
{
    // One method table for the process, made on first use.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "appshell socket");
        BIO_meth_set_write(m, bioWrite<Wire>);
        BIO_meth_set_read(m, bioRead<Wire>);
        BIO_meth_set_ctrl(m, bioControl);
        return m;
    }();
    BIO* bio = BIO_new(method);
    if (bio) {
        BIO_set_data(bio, wire);
        BIO_set_init(bio, 1);
    }
    return bio;
}

// A wire buffer larger than this is given back once it has been sent.
constexpr qsizetype kKeptWireCapacity = 256 * 1024;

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
    // Idle connections give their record buffers back.
    SSL_CTX_set_mode(m_ctx, SSL_MODE_RELEASE_BUFFERS);
    // A record's header and body, and the records behind it, in one receive.
    SSL_CTX_set_read_ahead(m_ctx, 1);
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

TlsSocket::TlsSocket(qintptr descriptor, const TlsContext& context, QObject* parent) : QObject(parent)
{
    const int fd = int(descriptor);
    m_wire.fd = fd;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The tail of a response must not wait for the peer's delayed acknowledgement.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m_ssl = SSL_new(context.handle());  // holds a reference to the context
    BIO* bio = m_ssl ? newWireBio(&m_wire) : nullptr;
    if (!bio) {
        close();
        return;
    }
    SSL_set_bio(m_ssl, bio, bio);
    SSL_set_accept_state(m_ssl);
    // Made without a descriptor, then given one: a notifier is registered with the event loop only
    // once enabled (each registration wakes the loop), and the write notifier seldom is.
    m_readNotifier = new QSocketNotifier(QSocketNotifier::Read, this);
    m_writeNotifier = new QSocketNotifier(QSocketNotifier::Write, this);
    m_readNotifier->setSocket(descriptor);  // disabled until the handshake starts
    m_writeNotifier->setSocket(descriptor);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &TlsSocket::onReadable);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &TlsSocket::onWritable);
}

TlsSocket::~TlsSocket()
{
    if (m_wire.fd >= 0)
        ::close(m_wire.fd);
    SSL_free(m_ssl);
}

qint64 TlsSocket::bytesToWrite() const { return m_wire.out.size() - m_wire.offset; }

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
        if (sendWire() >= 0 && handleError(result))
            updateNotifiers();
        return;
    }
    m_state = State::encrypted;
    Q_EMIT encrypted();
    // The first request may have come with the end of the handshake: then the session ticket
    // written at its end goes out with the answer, in one send. What is still in the kernel
    // raises the read notifier.
    if (m_state == State::encrypted && SSL_has_pending(m_ssl))
        readRecords();
    // What is still queued (the ticket without an answer, or the part of an answer the kernel did
    // not take) leaves through the write notifier: only onWritable tells a writer waiting for
    // room that some has left. Sending it here would leave that writer waiting for ever.
    updateNotifiers();
}

void TlsSocket::onReadable()
{
    if (m_state == State::handshaking)
        handshake();
    else if (m_state == State::encrypted)
        readRecords();
}

void TlsSocket::onWritable()
{
    if (m_state == State::closed)
        return;
    const qint64 sent = sendWire();
    if (sent < 0)
        return;
    if (m_closeWhenFlushed && bytesToWrite() == 0) {
        disconnectFromHost();
        return;
    }
    updateNotifiers();
    if (sent > 0 && m_state == State::encrypted)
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
            // Whatever else the peer sent is still in the kernel, and the notifier says so: no
            // second receive that would only find nothing.
            if (SSL_has_pending(m_ssl))
                continue;
            break;
        }
        if (!handleError(result))
            return;
        break;
    }
    if (got)
        Q_EMIT readyRead();
    // Reading may have written (tickets, alerts, key updates): that goes with the answer the
    // signal wrote, or through the write notifier (see handshake()).
    updateNotifiers();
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
        if (SSL_has_pending(m_ssl))
            QMetaObject::invokeMethod(this, &TlsSocket::readRecords, Qt::QueuedConnection);
    }
    return out;
}

bool TlsSocket::encrypt(const QByteArray& data)
{
    if (m_state != State::encrypted || m_closeWhenFlushed)
        return false;
    // The wire never refuses a record, so the whole of `data` is encrypted now.
    size_t done = 0;
    while (done < size_t(data.size())) {
        size_t n = 0;
        ERR_clear_error();
        if (SSL_write_ex(m_ssl, data.constData() + done, size_t(data.size()) - done, &n) != 1) {
            ERR_clear_error();
            close();
            return false;
        }
        done += n;
    }
    return true;
}

void TlsSocket::write(const QByteArray& data)
{
    if (!data.isEmpty() && encrypt(data) && sendWire() >= 0)
        updateNotifiers();
}

void TlsSocket::writeLast(const QByteArray& data)
{
    if (encrypt(data))
        disconnectFromHost();
}

qint64 TlsSocket::sendWire()
{
    qint64 sent = 0;
    while (m_wire.offset < m_wire.out.size()) {
        const ssize_t n = ::send(m_wire.fd, m_wire.out.constData() + m_wire.offset,
                                 size_t(m_wire.out.size() - m_wire.offset), MSG_NOSIGNAL);
        if (n > 0) {
            m_wire.offset += n;
            sent += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            close();
            return -1;
        }
    }
    if (m_wire.offset == m_wire.out.size()) {
        if (m_wire.out.capacity() > kKeptWireCapacity)
            m_wire.out = QByteArray();
        else
            m_wire.out.resize(0);  // keeps the allocation for the next records
        m_wire.offset = 0;
    }
    return sent;
}

bool TlsSocket::handleError(int result)
{
    switch (SSL_get_error(m_ssl, result)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: return true;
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
    m_writeNotifier->setEnabled(bytesToWrite() > 0);
    m_readNotifier->setEnabled(m_state == State::handshaking || m_input.size() < m_readCap);
}

void TlsSocket::disconnectFromHost()
{
    if (m_state != State::encrypted) {
        close();
        return;
    }
    if (!m_closeWhenFlushed) {
        m_closeWhenFlushed = true;
        // close_notify, without waiting for the peer's; it follows what is queued on the wire.
        ERR_clear_error();
        SSL_shutdown(m_ssl);
        ERR_clear_error();
    }
    if (sendWire() < 0)
        return;
    if (bytesToWrite() > 0) {
        updateNotifiers();  // onWritable comes back here once the queue is out
        return;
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
    m_wire.out = QByteArray();
    m_wire.offset = 0;
    if (m_wire.fd >= 0) {
        ::close(m_wire.fd);
        m_wire.fd = -1;
    }
    Q_EMIT disconnected();
}

}  // namespace appshell
