// One client connection: reads request heads, hands each request to the server's handler and
// writes the answer, streaming bodies only as fast as the peer takes them.
#pragma once

#include "server/http_request.h"
#include "server/http_response.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>

class QSslSocket;

namespace appshell {

class HttpConnection : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<ServerResponse(const ServerRequest&)>;

    struct Limits {
        // A request head must arrive within this time; a response that makes no progress for
        // this long is abandoned; an idle keep-alive connection is closed after it.
        int idleTimeoutMs = 30000;
        // The body source is asked for the next chunk once fewer than this many bytes (plain
        // and encrypted) wait in the socket. By default that is when the socket has handed
        // everything to the kernel, whose buffer keeps the pipe full: every TLS write is then
        // one chunk. Bursts of several chunks cost up to seven times the CPU per byte, because
        // the socket's buffers for them crossed the allocator's threshold for fresh mappings.
        qint64 writeHighWater = 1;
        qint64 chunkSize = 64 * 1024;
    };

    // Takes ownership of `socket`; deletes itself when the connection ends.
    HttpConnection(QSslSocket* socket, Handler handler, Limits limits, QObject* parent = nullptr);
    ~HttpConnection() override;

private:
    enum class State { readingHead, responding, closing };

    void onReadyRead();
    void processInput();
    void respond(ServerResponse response, bool keepAlive);
    void rejectHead(int status);
    void pump();
    void finishResponse();
    void closeConnection();

    QSslSocket* m_socket;
    Handler m_handler;
    Limits m_limits;
    State m_state = State::readingHead;
    QByteArray m_input;
    QByteArray m_chunk;
    ServerResponse m_response;
    bool m_keepAlive = true;
    bool m_pumping = false;
    QTimer m_timer;
};

}  // namespace appshell
