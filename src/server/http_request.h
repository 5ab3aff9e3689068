// Reads HTTP/1.x request heads. The server never reads request bodies: it only serves GET,
// HEAD and OPTIONS, and closes the connection after any request that announces a body.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <optional>
#include <utility>
#include <vector>

namespace appshell {

struct ServerRequest {
    QByteArray method;
    QByteArray target;  // as sent
    QByteArray path;    // percent-encoded, without query
    QByteArray query;   // percent-encoded, without "?"; empty when absent
    int minorVersion = 1;
    std::vector<std::pair<QByteArray, QByteArray>> headers;  // names lower-cased, values trimmed
    // Whether the connection may carry another request after this one.
    bool keepAlive = true;

    // The first header of that name (lower-case), or nullopt.
    std::optional<QByteArrayView> header(QByteArrayView lowerName) const;
    // The first value of a query parameter, percent-decoded ("+" is a space, as in forms);
    // nullopt when absent or not decodable.
    std::optional<QString> queryParameter(const QString& name) const;
};

class HttpRequestReader {
public:
    // The largest request head (request line and headers) the server accepts.
    static constexpr qsizetype maxHeadSize = 16 * 1024;

    enum class Result {
        needMore,            // no complete head yet
        complete,            // one request read; `consumed` bytes belong to it
        malformed,           // 400
        headTooLarge,        // 431
        versionUnsupported,  // 505
    };

    // Reads one request head from the start of `data`. Empty lines before the request line are
    // skipped, as RFC 9112 asks.
    static Result read(QByteArrayView data, ServerRequest& request, qsizetype& consumed);
};

}  // namespace appshell
