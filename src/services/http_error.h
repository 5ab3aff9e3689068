// The failure of an HTTP request made through AppDio.
#pragma once

#include "common/errors.h"

#include <QString>
#include <optional>

namespace appshell {

enum class HttpErrorKind {
    connection,   // refused, reset, closed mid-body, DNS, protocol, TLS handshake
    timeout,      // connect or receive time-out, or the request's overall deadline
    certificate,  // the peer's certificate did not pass validation
    badStatus,    // a response whose status the request does not accept (or no status at all)
    cancelled,    // aborted by the caller or by the client going away
    tooLarge,     // the body is (or announces itself as) larger than the request accepts
};

// "connection", "timeout", "certificate", "badStatus", "cancelled", "tooLarge".
QString httpErrorKindName(HttpErrorKind kind);

class HttpError : public AppError {
public:
    HttpError(HttpErrorKind kind, std::optional<int> status, QString underlying, QString message);

    HttpErrorKind kind() const { return m_kind; }
    // The HTTP status when a response arrived.
    std::optional<int> status() const { return m_status; }
    // The transport's own description (for example "Connection refused"), empty when none.
    const QString& underlying() const { return m_underlying; }
    // The client's description of the failure; what() is the same text.
    const QString& message() const { return m_message; }

    // "[kind] status=N error=underlying msg=message" with "null" for a missing status, the form
    // the configuration service writes into its log.
    QString details() const;

private:
    HttpErrorKind m_kind;
    std::optional<int> m_status;
    QString m_underlying;
    QString m_message;
};

}  // namespace appshell
