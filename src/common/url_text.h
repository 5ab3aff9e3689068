// URLs as they may appear in logs and failure texts, and origins compared as browsers write them.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

namespace appshell {

// The URL without user info, query and fragment: those carry tokens, signed-URL signatures and
// session ids that must not reach a log, a report or a page-visible failure text. Use it
// wherever a URL from outside is logged or put into an error text.
QString urlForLog(const QUrl& url);
// The same for URL text; text that does not parse as a URL is cut at its first '?' or '#'.
QString urlForLog(const QString& url);

// "scheme://host[:port]" of a URL text, normalised as browsers write origins: scheme and host in
// lower case, a default port (http 80, https 443) left out; a blob URL has the origin of the URL
// inside it. Empty when the URL has no host (about:, data:, file:, a text that is no URL).
QString originOf(const QString& url);
// True when `origin` (an origin or any URL) is one of `allowed`; both sides are normalised by
// originOf, so "https://host:443" is "https://host". An empty origin is never own.
bool isOwnOrigin(const QString& origin, const QStringList& allowed);

}  // namespace appshell
