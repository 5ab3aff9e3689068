// URLs as they may appear in logs and failure texts, and origins compared as browsers write them.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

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

// True for a scheme name as URLs write it: a lower-case letter, then letters, digits, "+", "-" or
// ".". Anything else (a colon, a slash, a blank, a capital) is not a scheme but part of a URL.
bool isSchemeName(const QString& scheme);
// "scheme://body" built from its parts (an intent:// link names them apart): the scheme, in lower
// case, must be a scheme name and is set with QUrl::setScheme, so no text of it can become part
// of the URL's authority or path. nullopt when the scheme is no scheme name or the result is no
// valid URL.
std::optional<QUrl> urlWithScheme(const QString& scheme, const QString& body);

}  // namespace appshell
