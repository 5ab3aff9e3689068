/*
 * Drives a QSslSocket by polling: every blocking step waits through spinUntil while checking the
 * socket's state, so a server on the same thread can make progress. Bytes read are kept in
 * m_buffer across calls, so when one read brings the end of a response and the start of the next,
 * the surplus is left for the next readResponse; pipelined tests depend on this. readResponse
 * frames a response by its blank line, then by content-length or, when that header is absent, by
 * connection close. HEAD and 204 responses end at their head. pauseReading decides whether
 * waitForClose drains the socket.
 */
#include "unit/server/https_client.h"

#include "support/test_support.h"

#include <QSslConfiguration>

namespace appshell::test {

std::optional<QByteArray> RawResponse::header(const QByteArray& lowerName) const
{
    for (const auto& [name, value] : headers)
        if (name == lowerName)
            return value;
    return std::nullopt;
}

HttpsClient::HttpsClient(int port, const QSslCertificate& serverCertificate) : m_socket(std::make_unique<QSslSocket>())
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // The server's certificate is the only trusted CA, so a handshake with any other server fails
    // verification.
    config.setCaCertificates({serverCertificate});
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    m_socket->setSslConfiguration(config);
    // The server listens on 127.0.0.1 only; the certificate is checked against "localhost".
    m_socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), quint16(port), QStringLiteral("localhost"));
    // Returns once the handshake completes or the socket has dropped; callers check isConnected to
    // tell which.
    spinUntil([this] { return m_socket->isEncrypted() || m_socket->state() == QAbstractSocket::UnconnectedState; });
}

// abort closes at once and drops anything still unsent.
HttpsClient::~HttpsClient() { m_socket->abort(); }

bool HttpsClient::isConnected() const
{
    return m_socket->isEncrypted() && m_socket->state() == QAbstractSocket::ConnectedState;
}

void HttpsClient::send(const QByteArray& raw)
{
    m_socket->write(raw);
    m_socket->flush();
}

void HttpsClient::sendRequest(const QByteArray& method, const QByteArray& target, const QByteArray& extraHeaders)
{
    // Only targets starting with / get the prefix: with prefix /abc, /health becomes /abc/health,
    // while a target like health is sent as given.
    const QByteArray full = target.startsWith('/') ? m_prefix + target : target;
    send(method + ' ' + full + " HTTP/1.1\r\nhost: localhost\r\n" + extraHeaders + "\r\n");
}

std::optional<RawResponse> HttpsClient::request(const QByteArray& method, const QByteArray& target,
                                                const QByteArray& extraHeaders)
{
    sendRequest(method, target, extraHeaders);
    // A HEAD answer carries content-length but no body, so readResponse must not wait for those
    // bytes.
    return readResponse(method == "HEAD");
}

void HttpsClient::pauseReading(bool paused)
{
    m_paused = paused;
    // A small read buffer makes the pause reach the kernel's window quickly.
    m_socket->setReadBufferSize(paused ? 1 : 0);
}

std::optional<RawResponse> HttpsClient::readResponse(bool bodyless, int timeoutMs)
{
    auto pull = [this] { m_buffer += m_socket->readAll(); };
    qsizetype headEnd = -1;
    spinUntil(
        [&] {
            pull();
            headEnd = m_buffer.indexOf("\r\n\r\n");
            return headEnd >= 0 || m_socket->state() != QAbstractSocket::ConnectedState;
        },
        timeoutMs);
    // One more read after the wait picks up bytes that arrived together with the close.
    pull();
    headEnd = m_buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return std::nullopt;

    RawResponse response;
    const QList<QByteArray> lines = m_buffer.left(headEnd).split('\n');
    // The status is the second space-separated token: "HTTP/1.1 404 Not Found" gives 404; a line
    // without that token yields 0.
    const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
    response.status = statusLine.value(1).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        // For a line without a colon, colon is -1, so the whole line becomes the name and also the
        // value.
        response.headers.emplace_back(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    // Drops the head and its four-byte blank line, so the buffer starts at the body.
    m_buffer.remove(0, headEnd + 4);

    if (bodyless || response.status == 204)
        return response;
    const std::optional<QByteArray> length = response.header("content-length");
    if (length) {
        const qsizetype want = length->toLongLong();
        spinUntil(
            [&] {
                pull();
                return m_buffer.size() >= want || m_socket->state() != QAbstractSocket::ConnectedState;
            },
            timeoutMs);
        pull();
        // Fewer than content-length bytes means the connection closed or the wait timed out first.
        if (m_buffer.size() < want)
            return std::nullopt;
        response.body = m_buffer.left(want);
        // Bytes past this body stay buffered as the start of the next response.
        m_buffer.remove(0, want);
    } else {
        // Without a length the body runs until close, so everything buffered then is body.
        waitForClose(timeoutMs);
        response.body = m_buffer;
        m_buffer.clear();
    }
    return response;
}

bool HttpsClient::waitForClose(int timeoutMs)
{
    spinUntil(
        [this] {
            // While paused nothing is read, so the server's writes keep backing up.
            if (!m_paused)
                m_buffer += m_socket->readAll();
            return m_socket->state() == QAbstractSocket::UnconnectedState;
        },
        timeoutMs);
    if (!m_paused)
        m_buffer += m_socket->readAll();
    return m_socket->state() == QAbstractSocket::UnconnectedState;
}

}  // namespace appshell::test
