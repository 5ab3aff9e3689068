// A raw HTTPS client over a real loopback socket: sends bytes exactly as given and reads
// responses by their framing, so tests see what a browser would.
#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslSocket>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace appshell::test {

struct RawResponse {
    int status = 0;
    std::vector<std::pair<QByteArray, QByteArray>> headers;  // names lower-cased
    QByteArray body;

    std::optional<QByteArray> header(const QByteArray& lowerName) const;
    bool hasHeader(const QByteArray& lowerName) const { return header(lowerName).has_value(); }
};

class HttpsClient {
public:
    // Connects to 127.0.0.1:port and completes the handshake, accepting only `serverCertificate`.
    HttpsClient(int port, const QSslCertificate& serverCertificate);
    ~HttpsClient();

    bool isConnected() const;
    // Put before every target of sendRequest and request that starts with "/" (the local
    // server's secret segment, as in the URLs the shell hands out). Raw sends are left alone.
    void setPathPrefix(const QByteArray& prefix) { m_prefix = prefix; }
    void send(const QByteArray& raw);
    // "GET /path HTTP/1.1" with a host header and the extra header lines given.
    void sendRequest(const QByteArray& method, const QByteArray& target, const QByteArray& extraHeaders = {});
    // Reads one response. `bodyless`: the response to a HEAD request, which has no body whatever
    // its headers say. nullopt on time-out or when the connection closes before a full response.
    std::optional<RawResponse> readResponse(bool bodyless = false, int timeoutMs = 5000);
    // One request and its response.
    std::optional<RawResponse> request(const QByteArray& method, const QByteArray& target,
                                       const QByteArray& extraHeaders = {});
    // True once the server has closed the connection (within the time-out).
    bool waitForClose(int timeoutMs = 5000);
    // Stops reading: the server's writes then back up in the kernel and in its own buffers.
    void pauseReading(bool paused);
    QSslSocket& socket() { return *m_socket; }

private:
    std::unique_ptr<QSslSocket> m_socket;
    QByteArray m_buffer;
    QByteArray m_prefix;
    bool m_paused = false;
};

}  // namespace appshell::test
