// One client connection: reads request heads, hands each request to the server's handler and
// writes the answer, streaming bodies only as fast as the peer takes them.
#pragma once

#include "server/http_request.h"
#include "server/http_response.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>

namespace appshell {

class TlsSocket;

class HttpConnection : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<ServerResponse(const ServerRequest&)>;

    struct Limits {
        // A request head must arrive within this time; a response that makes no progress for
        // this long is abandoned; an idle keep-alive connection is closed after it.
        int idleTimeoutMs = 30000;
        // The body source is asked for the next chunk once fewer than this many encrypted
        // bytes wait in the socket. By default that is when the socket has handed everything to
        // the kernel, whose buffer keeps the pipe full: every TLS write is then one chunk, and
        // the socket never holds more than one chunk's records.
        qint64 writeHighWater = 1;
        qint64 chunkSize = 64 * 1024;
        // A socket that is not yet encrypted must finish its TLS handshake within this time.
        int handshakeTimeoutMs = 10000;
    };

    // Takes ownership of `socket`, which may still be before or in its TLS handshake (requests
    // are read once it is encrypted); deletes itself when the connection ends.
    HttpConnection(TlsSocket* socket, Handler handler, Limits limits, QObject* parent = nullptr);
    ~HttpConnection() override;

    bool isHandshaking() const { return m_state == State::handshaking; }
    // Waiting for a handshake or for the next request, with nothing half read.
    bool isIdle() const;
    // When the connection last made progress (steady clock, milliseconds).
    qint64 lastActivity() const { return m_lastActivity; }
    // Ends the connection now; the object deletes itself afterwards.
    void abort();

private:
    enum class State { handshaking, readingHead, responding, closing };

    void onReadyRead();
    void processInput();
    void respond(ServerResponse response, bool keepAlive);
    void rejectHead(int status);
    void pump();
    void finishResponse();
    void closeConnection();
    void onEncrypted();
    void touch();
    // The time-out starts over with `ms` from now (the handshake's, then the idle one).
    void startTimeout(int ms);
    void restartTimeout();
    void onTimeout();

    TlsSocket* m_socket;
    Handler m_handler;
    Limits m_limits;
    State m_state = State::readingHead;
    qint64 m_lastActivity = 0;
    QByteArray m_input;
    QByteArray m_chunk;
    ServerResponse m_response;
    bool m_keepAlive = true;
    bool m_pumping = false;
    QTimer m_timer;
    // The time-out now in force: the handshake's, then the idle one.
    int m_timeoutMs = 0;
    // When the time-out last started over (steady clock, milliseconds).
    qint64 m_timeoutFrom = 0;
};

}  // namespace appshell
