#include "common/url_text.h"

namespace appshell {

QString urlForLog(const QUrl& url)
{
    return url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
}

QString urlForLog(const QString& url)
{
    const QUrl parsed(url);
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

}  // namespace appshell
