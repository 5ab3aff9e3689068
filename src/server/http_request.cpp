/*
 * Turns one HTTP/1.x request head at the start of a byte buffer into a ServerRequest. read skips
 * leading empty lines and finds the blank line that ends the head. It then checks the request line
 * and each header line against the token and visible-text rules, and splitTarget cuts the target
 * into path and query. The Connection, Transfer-Encoding and Content-Length headers then settle
 * keepAlive. header and queryParameter look values up in a request that read has filled.
 */
#include "server/http_request.h"

#include <QList>
#include <QString>

namespace appshell {

namespace {

// The RFC 9110 "tchar" set: letters, digits and the punctuation below; space, colon and quotes
// fall outside it.
bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
    }
}

// An empty text is no token, so a request line starting with a space yields an empty method and is
// malformed.
bool isToken(QByteArrayView text)
{
    if (text.isEmpty())
        return false;
    for (char c : text)
        if (!isTokenChar(c))
            return false;
    return true;
}

// Visible ASCII only: no spaces, no controls, no bytes above 0x7e.
bool isTargetText(QByteArrayView text)
{
    if (text.isEmpty())
        return false;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f)
            return false;
    }
    return true;
}

// Tab is allowed and the empty value passes; other controls and DEL fail. Bytes 0x80 and above
// pass, so values may carry non-ASCII bytes.
bool isFieldValue(QByteArrayView text)
{
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f)
            return false;
    }
    return true;
}

// Each comma-separated item is trimmed and compared case-insensitively, so "Upgrade, Keep-Alive "
// contains "keep-alive". fromRawData wraps the view's bytes without copying them.
bool containsToken(QByteArrayView list, QByteArrayView token)
{
    for (QByteArrayView item : QByteArray::fromRawData(list.data(), list.size()).split(',')) {
        if (item.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// The asterisk form gets path "*" and an empty query. Any target that does not begin with '/',
// once a scheme and authority are stripped, returns false, and read then reports malformed.
bool splitTarget(ServerRequest& request)
{
    if (request.target == "*") {
        request.path = "*";
        return true;
    }
    QByteArray rest = request.target;
    // Absolute form ("https://localhost:1234/a?b"): keep what follows the authority.
    for (QByteArrayView scheme : {QByteArrayView("http://"), QByteArrayView("https://")}) {
        if (rest.size() >= scheme.size()
            && QByteArrayView(rest).first(scheme.size()).compare(scheme, Qt::CaseInsensitive) == 0) {
            const qsizetype authorityEnd = rest.indexOf('/', scheme.size());
            const qsizetype question = rest.indexOf('?', scheme.size());
            if (authorityEnd >= 0 && (question < 0 || authorityEnd < question))
                rest = rest.sliced(authorityEnd);
            else
                rest = "/" + (question >= 0 ? rest.sliced(question) : QByteArray());
            break;
        }
    }
    if (!rest.startsWith('/'))
        return false;
    // The fragment goes before the query is split, so "/a?b#c" gives path "/a" and query "b".
    const qsizetype hash = rest.indexOf('#');
    if (hash >= 0)
        rest.truncate(hash);
    const qsizetype question = rest.indexOf('?');
    if (question >= 0) {
        request.path = rest.first(question);
        request.query = rest.sliced(question + 1);
    } else {
        request.path = rest;
        request.query.clear();
    }
    return true;
}

}  // namespace

// A linear scan; the name must already be lower-case, because names are stored that way. The view
// points into the stored value, so it is valid only while the request lives unchanged.
std::optional<QByteArrayView> ServerRequest::header(QByteArrayView lowerName) const
{
    for (const auto& [name, value] : headers)
        if (name == lowerName)
            return QByteArrayView(value);
    return std::nullopt;
}

// Each '&' piece splits at its first '='. Key and value turn '+' into a space, then are
// percent-decoded and read as UTF-8, so "q=a+b" gives "a b". A key without '=' gives an empty
// string, not nullopt.
std::optional<QString> ServerRequest::queryParameter(const QString& name) const
{
    for (QByteArrayView pair : QByteArray::fromRawData(query.constData(), query.size()).split('&')) {
        const qsizetype eq = pair.indexOf('=');
        QByteArray key = (eq < 0 ? pair : pair.first(eq)).toByteArray().replace('+', ' ');
        if (QString::fromUtf8(QByteArray::fromPercentEncoding(key)) != name)
            continue;
        QByteArray value = (eq < 0 ? QByteArrayView() : pair.sliced(eq + 1)).toByteArray().replace('+', ' ');
        return QString::fromUtf8(QByteArray::fromPercentEncoding(value));
    }
    return std::nullopt;
}

HttpRequestReader::Result HttpRequestReader::read(QByteArrayView data, ServerRequest& request, qsizetype& consumed)
{
    qsizetype start = 0;
    // Only whole CRLF pairs are skipped; a lone "\n" stays and makes the request line malformed.
    while (start + 1 < data.size() && data[start] == '\r' && data[start + 1] == '\n')
        start += 2;
    // The empty lines count towards the cap: they too would fill the buffer.
    const qsizetype end = data.indexOf("\r\n\r\n", start);
    // Without a terminator, more than maxHeadSize bytes means the head can never fit: 431. Fewer
    // bytes mean waiting for more.
    if (end < 0)
        return data.size() > maxHeadSize ? Result::headTooLarge : Result::needMore;
    // A complete head whose terminator ends past byte 16384 is still refused.
    if (end + 4 > maxHeadSize)
        return Result::headTooLarge;
    // consumed covers the skipped empty lines and the terminator, so the caller drops them all.
    consumed = end + 4;

    const QByteArrayView head = data.sliced(start, end - start);
    // The head excludes its final CRLF; a head that is only the request line has lineEnd equal to
    // its size.
    qsizetype lineEnd = head.indexOf("\r\n");
    if (lineEnd < 0)
        lineEnd = head.size();
    const QByteArrayView requestLine = head.first(lineEnd);

    // method SP request-target SP HTTP-version, single spaces.
    const qsizetype sp1 = requestLine.indexOf(' ');
    const qsizetype sp2 = sp1 < 0 ? -1 : requestLine.indexOf(' ', sp1 + 1);
    // There must be exactly two spaces. "GET  / HTTP/1.1" finds them at 3 and 4, leaves an empty
    // target and fails the isTargetText check below.
    if (sp1 < 0 || sp2 < 0 || requestLine.indexOf(' ', sp2 + 1) >= 0)
        return Result::malformed;
    const QByteArrayView method = requestLine.first(sp1);
    const QByteArrayView target = requestLine.sliced(sp1 + 1, sp2 - sp1 - 1);
    const QByteArrayView version = requestLine.sliced(sp2 + 1);
    if (!isToken(method) || !isTargetText(target))
        return Result::malformed;
    if (version.size() != 8 || !version.startsWith("HTTP/") || version[6] != '.' || version[5] < '0' || version[5] > '9'
        || version[7] < '0' || version[7] > '9')
        return Result::malformed;
    // "HTTP/2.0" gives 505. "HTTP/1.9" is accepted with minorVersion 9 and follows the HTTP/1.1
    // keep-alive rule.
    if (version[5] != '1')
        return Result::versionUnsupported;

    // The reset comes only after the request line passes. Earlier returns leave the caller's
    // request as it was; later failures leave it partly filled.
    request = ServerRequest {};
    request.method = method.toByteArray();
    request.target = target.toByteArray();
    request.minorVersion = version[7] - '0';
    if (!splitTarget(request))
        return Result::malformed;

    // With no header lines pos passes the end, and the loop is skipped: "GET / HTTP/1.1" has size
    // 14, so pos is 16.
    qsizetype pos = lineEnd + 2;
    while (pos < head.size()) {
        qsizetype next = head.indexOf("\r\n", pos);
        if (next < 0)
            next = head.size();
        const QByteArrayView line = head.sliced(pos, next - pos);
        pos = next + 2;
        // A colon at 0, or a name holding a space such as "Host :", is malformed. So is a folded
        // line, which starts with whitespace.
        const qsizetype colon = line.indexOf(':');
        // No folded lines, no whitespace between name and colon.
        if (colon <= 0 || !isToken(line.first(colon)))
            return Result::malformed;
        const QByteArrayView value = line.sliced(colon + 1).trimmed();
        if (!isFieldValue(value))
            return Result::malformed;
        // Duplicate headers are all kept in order; header() finds the first.
        request.headers.emplace_back(line.first(colon).toByteArray().toLower(), value.toByteArray());
    }

    const std::optional<QByteArrayView> connection = request.header("connection");
    // HTTP/1.0 keeps the connection only with an explicit keep-alive; HTTP/1.1 keeps it unless
    // "close" is listed.
    if (request.minorVersion == 0)
        request.keepAlive = connection && containsToken(*connection, "keep-alive");
    else
        request.keepAlive = !(connection && containsToken(*connection, "close"));

    // Bodies are never read, so a request that carries one ends the connection after its
    // answer: the bytes that follow cannot be told apart from the next request.
    if (request.header("transfer-encoding"))
        request.keepAlive = false;
    if (const auto length = request.header("content-length")) {
        bool ok = false;
        const qulonglong value = length->toULongLong(&ok);
        // A length that does not parse as an unsigned number makes the whole head malformed; a
        // length of zero keeps the connection.
        if (!ok)
            return Result::malformed;
        if (value > 0)
            request.keepAlive = false;
    }
    return Result::complete;
}

}  // namespace appshell
