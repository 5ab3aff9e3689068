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

}  // namespace appshell
