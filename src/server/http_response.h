// One response: status, headers in the order they are set, and a body that is either a small
// text or a source streamed while the socket drains.
#pragma once

#include "server/body_source.h"

#include <QByteArray>
#include <memory>
#include <utility>
#include <vector>

namespace appshell {

struct ServerResponse {
    int status = 200;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;                     // used when `stream` is empty
    std::unique_ptr<BodySource> stream;  // exactly "content-length" bytes
    bool sendBody = true;                // false for HEAD and bodiless statuses
    bool closeAfter = false;             // end the connection after this response

    ServerResponse() = default;
    explicit ServerResponse(int statusCode) : status(statusCode) {}

    void addHeader(QByteArrayView name, QByteArrayView value);
    // A plain-text body with its content type and length.
    void setTextBody(QByteArrayView text);

    // The status line and headers, ending in the blank line. Adds "connection: close" when the
    // connection ends after this response.
    QByteArray serializeHead(bool keepAlive) const;

    static QByteArrayView reasonPhrase(int status);
};

}  // namespace appshell
