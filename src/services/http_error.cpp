/*
 * Turns an HttpError's kind, status, transport text and message into the short names and the
 * one-line summary used for logging.
 */
#include "services/http_error.h"

namespace appshell {

QString httpErrorKindName(HttpErrorKind kind)
{
    switch (kind) {
    case HttpErrorKind::connection: return QStringLiteral("connection");
    case HttpErrorKind::timeout: return QStringLiteral("timeout");
    case HttpErrorKind::certificate: return QStringLiteral("certificate");
    case HttpErrorKind::badStatus: return QStringLiteral("badStatus");
    case HttpErrorKind::cancelled: return QStringLiteral("cancelled");
    case HttpErrorKind::tooLarge: return QStringLiteral("tooLarge");
    }
    return QStringLiteral("unknown");
}

// The base class is built from a copy of message before the member takes it by move, so what() and
// message() hold the same text.
HttpError::HttpError(HttpErrorKind kind, std::optional<int> status, QString underlying, QString message)
    : AppError(message), m_kind(kind), m_status(status), m_underlying(std::move(underlying)),
      m_message(std::move(message))
{
}

QString HttpError::details() const
{
    // For example, a timeout with no status and no transport text gives "[timeout] status=null
    // error=null msg=" followed by the message.
    return QStringLiteral("[%1] status=%2 error=%3 msg=%4")
        .arg(httpErrorKindName(m_kind), m_status ? QString::number(*m_status) : QStringLiteral("null"),
             m_underlying.isEmpty() ? QStringLiteral("null") : m_underlying, m_message);
}

}  // namespace appshell
