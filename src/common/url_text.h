// URLs as they may appear in logs and failure texts.
#pragma once

#include <QString>
#include <QUrl>

namespace appshell {

// The URL without user info, query and fragment: those carry tokens, signed-URL signatures and
// session ids that must not reach a log, a report or a page-visible failure text. Use it
// wherever a URL from outside is logged or put into an error text.
QString urlForLog(const QUrl& url);
// The same for URL text; text that does not parse as a URL is cut at its first '?' or '#'.
QString urlForLog(const QString& url);

}  // namespace appshell
