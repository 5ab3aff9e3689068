/*
 * Builds responses: headers are kept as given, in the order they are added, and serializeHead
 * writes them after an "HTTP/1.1" status line whatever version the client sent.
 */
#include "server/http_response.h"

namespace appshell {

void ServerResponse::addHeader(QByteArrayView name, QByteArrayView value)
{
    headers.emplace_back(name.toByteArray(), value.toByteArray());
}

void ServerResponse::setTextBody(QByteArrayView text)
{
    // Adds its two headers rather than replacing any content-type or content-length already set.
    body = text.toByteArray();
    addHeader("content-type", "text/plain; charset=utf-8");
    addHeader("content-length", QByteArray::number(body.size()));
}

QByteArrayView ServerResponse::reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 505: return "HTTP Version Not Supported";
    // Any status missing from this list still gets a status line, with the reason "Unknown".
    default: return "Unknown";
    }
}

QByteArray ServerResponse::serializeHead(bool keepAlive) const
{
    QByteArray head;
    head.reserve(512);
    head += "HTTP/1.1 ";
    head += QByteArray::number(status);
    head += ' ';
    head += reasonPhrase(status);
    head += "\r\n";
    for (const auto& [name, value] : headers) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    // A keep-alive response writes no connection header, which is the HTTP/1.1 default.
    if (!keepAlive)
        head += "connection: close\r\n";
    head += "\r\n";
    return head;
}

}  // namespace appshell
