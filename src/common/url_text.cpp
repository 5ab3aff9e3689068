/*
 * Makes URLs safe to write to logs by dropping user info, query and fragment, and reduces URLs to
 * browser-style origins for comparison. urlWithScheme builds a URL whose scheme is set on its own,
 * never parsed from text.
 */
#include "common/url_text.h"

#include <QRegularExpression>

namespace appshell {

QString urlForLog(const QUrl& url)
{
    return url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
}

QString urlForLog(const QString& url)
{
    const QUrl parsed(url);
    // A relative or unparsable text is cut by hand: "a/b?token=x#f" becomes "a/b".
    if (parsed.isValid() && !parsed.isRelative())
        return urlForLog(parsed);
    // Not a URL: still nothing after the first query or fragment delimiter.
    qsizetype cut = url.size();
    for (const QChar delimiter : {u'?', u'#'}) {
        const qsizetype at = url.indexOf(delimiter);
        if (at >= 0 && at < cut)
            cut = at;
    }
    return url.left(cut);
}

QString originOf(const QString& url)
{
    QUrl parsed(url);
    if (parsed.scheme().compare(QLatin1String("blob"), Qt::CaseInsensitive) == 0)
        parsed = QUrl(parsed.path());
    if (!parsed.isValid() || parsed.host().isEmpty())
        return {};
    const QString scheme = parsed.scheme().toLower();
    int port = parsed.port();
    if ((scheme == QLatin1String("https") && port == 443) || (scheme == QLatin1String("http") && port == 80))
        port = -1;
    QUrl origin;
    origin.setScheme(scheme);
    origin.setHost(parsed.host().toLower());
    origin.setPort(port);
    return origin.toString(QUrl::FullyEncoded);
}

bool isOwnOrigin(const QString& origin, const QStringList& allowed)
{
    const QString normalised = originOf(origin);
    if (normalised.isEmpty())
        return false;
    for (const QString& own : allowed)
        if (originOf(own) == normalised)
            return true;
    return false;
}

bool isSchemeName(const QString& scheme)
{
    static const QRegularExpression kScheme(QStringLiteral("^[a-z][a-z0-9+.-]*$"));
    return kScheme.match(scheme).hasMatch();
}

std::optional<QUrl> urlWithScheme(const QString& scheme, const QString& body)
{
    const QString lower = scheme.toLower();
    if (!isSchemeName(lower))
        return std::nullopt;
    // The body is parsed as what follows "//"; the scheme is no part of the text that is parsed.
    QUrl url(QStringLiteral("//") + body, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    url.setScheme(lower);
    // setScheme may leave the URL invalid or not take the scheme; both cases are refused.
    if (!url.isValid() || url.scheme() != lower)
        return std::nullopt;
    return url;
}

}  // namespace appshell
