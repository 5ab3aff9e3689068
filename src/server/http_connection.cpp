#include "server/http_connection.h"

#include "common/errors.h"
#include "server/tls_socket.h"

#include <QDeadlineTimer>
#include <algorithm>

namespace appshell {

namespace {
// The largest plaintext of one TLS record.
constexpr qint64 kFirstRecord = 16 * 1024;
}  // namespace

HttpConnection::HttpConnection(TlsSocket* socket, Handler handler, Limits limits, QObject* parent)
    : QObject(parent), m_socket(socket), m_handler(std::move(handler)), m_limits(limits)
{
    m_socket->setParent(this);
    // Requests pipelined behind a long response wait in the kernel, not in our memory.
    m_socket->setReadBufferSize(HttpRequestReader::maxHeadSize + 4);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &HttpConnection::onTimeout);
    if (!m_socket->isEncrypted()) {
        m_state = State::handshaking;
        connect(m_socket, &TlsSocket::encrypted, this, &HttpConnection::onEncrypted);
    }
    connect(m_socket, &TlsSocket::readyRead, this, &HttpConnection::onReadyRead);
    // Progress is counted where the bytes leave for the kernel, encrypted.
    connect(m_socket, &TlsSocket::bytesWritten, this, &HttpConnection::pump);
    // A failed handshake, a reset or the end of a response with "close" all end here.
    connect(m_socket, &TlsSocket::disconnected, this, &QObject::deleteLater);
    startTimeout(m_state == State::handshaking ? m_limits.handshakeTimeoutMs : m_limits.idleTimeoutMs);
    if (m_socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &HttpConnection::onReadyRead, Qt::QueuedConnection);
}

HttpConnection::~HttpConnection() = default;

void HttpConnection::touch() { m_lastActivity = QDeadlineTimer::current().deadline(); }

// The time-out runs from the last step of a response (bytes read from the peer do not count: a
// head trickled in byte by byte must still arrive in time). The timer is not restarted at every step (a restart
// costs more than the rest of a small request's bookkeeping): it is started when it is not
// running, and when it fires it waits out what is left since the last progress.
void HttpConnection::startTimeout(int ms)
{
    touch();
    m_timeoutFrom = m_lastActivity;
    m_timeoutMs = ms;
    m_timer.start(ms);
}

void HttpConnection::restartTimeout()
{
    touch();
    m_timeoutFrom = m_lastActivity;
    if (!m_timer.isActive())
        m_timer.start(m_timeoutMs);
}

void HttpConnection::onTimeout()
{
    const qint64 left = m_timeoutFrom + m_timeoutMs - QDeadlineTimer::current().deadline();
    if (left > 0) {
        m_timer.start(int(left));
        return;
    }
    m_socket->abort();
}

bool HttpConnection::isIdle() const
{
    return m_state == State::handshaking || (m_state == State::readingHead && m_input.isEmpty());
}

void HttpConnection::abort()
{
    closeConnection();
    deleteLater();
}

void HttpConnection::onEncrypted()
{
    m_state = State::readingHead;
    startTimeout(m_limits.idleTimeoutMs);
    if (m_socket->bytesAvailable() > 0)
        processInput();
}

void HttpConnection::onReadyRead()
{
    touch();
    if (m_state == State::readingHead)
        processInput();
}

void HttpConnection::processInput()
{
    // Several pipelined requests may be waiting; answer them one after another.
    while (m_state == State::readingHead) {
        const qint64 room = HttpRequestReader::maxHeadSize + 4 - m_input.size();
        if (room > 0 && m_socket->bytesAvailable() > 0)
            m_input += m_socket->read(room);
        if (m_input.isEmpty())
            return;

        ServerRequest request;
        qsizetype consumed = 0;
        switch (HttpRequestReader::read(m_input, request, consumed)) {
        case HttpRequestReader::Result::needMore: return;
        case HttpRequestReader::Result::malformed: rejectHead(400); return;
        case HttpRequestReader::Result::headTooLarge: rejectHead(431); return;
        case HttpRequestReader::Result::versionUnsupported: rejectHead(505); return;
        case HttpRequestReader::Result::complete: break;
        }
        m_input.remove(0, consumed);
        ServerResponse response = m_handler(request);
        if (request.method == "HEAD")
            response.sendBody = false;
        respond(std::move(response), request.keepAlive);
    }
}

void HttpConnection::rejectHead(int status)
{
    ServerResponse response(status);
    response.addHeader("content-length", "0");
    response.closeAfter = true;
    m_input.clear();
    respond(std::move(response), false);
}

void HttpConnection::respond(ServerResponse response, bool keepAlive)
{
    m_response = std::move(response);
    m_keepAlive = keepAlive && !m_response.closeAfter;
    if (!m_response.sendBody) {
        m_response.body.clear();
        m_response.stream.reset();
    }
    m_state = State::responding;
    restartTimeout();

    QByteArray out = m_response.serializeHead(m_keepAlive);
    out += m_response.body;
    m_response.body.clear();
    if (m_response.stream) {
        // A body of one chunk goes out with its head in one write. Of a longer one, the head
        // takes only as many bytes as fill one TLS record with it: the peer's first byte then
        // waits for one record's read and encryption, not for a whole chunk's; pump() sends the
        // rest in full chunks.
        const qint64 left = m_response.stream->remaining();
        const qint64 fill = kFirstRecord - out.size();
        const qint64 first = (left >= 0 && left <= m_limits.chunkSize) || fill <= 0
                                 ? m_limits.chunkSize
                                 : std::min(fill, m_limits.chunkSize);
        try {
            m_response.stream->readChunk(out, first);
        } catch (const std::exception& error) {
            m_socket->write(out);
            m_response.stream->failed(QString::fromUtf8(error.what()));
            closeConnection();
            return;
        }
    }
    if (!m_keepAlive && (!m_response.stream || m_response.stream->atEnd())) {
        // The whole answer is here and ends the connection: it leaves with the close_notify.
        m_response = ServerResponse();
        m_state = State::closing;
        m_socket->writeLast(out);
        return;
    }
    m_socket->write(out);
    pump();
}

void HttpConnection::pump()
{
    if (m_state != State::responding || m_pumping)
        return;
    restartTimeout();  // progress
    m_pumping = true;
    BodySource* stream = m_response.stream.get();
    try {
        while (stream && !stream->atEnd() && m_socket->isOpen() && m_socket->bytesToWrite() < m_limits.writeHighWater) {
            m_chunk.resize(0);  // keeps the allocation for the next chunk
            stream->readChunk(m_chunk, m_limits.chunkSize);
            m_socket->write(m_chunk);
        }
    } catch (const std::exception& error) {
        m_pumping = false;
        stream->failed(QString::fromUtf8(error.what()));
        closeConnection();
        return;
    }
    m_pumping = false;
    if (!stream || stream->atEnd())
        finishResponse();
}

void HttpConnection::finishResponse()
{
    m_response = ServerResponse();
    if (!m_keepAlive) {
        m_state = State::closing;
        m_socket->disconnectFromHost();  // after the pending bytes are sent
        return;
    }
    m_state = State::readingHead;
    restartTimeout();
    // Requests that arrived meanwhile are still waiting: no further readyRead will announce them.
    if (!m_input.isEmpty() || m_socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &HttpConnection::processInput, Qt::QueuedConnection);
}

void HttpConnection::closeConnection()
{
    m_state = State::closing;
    m_response = ServerResponse();
    m_socket->abort();
}

}  // namespace appshell
