/*
 * Accepts any https URL, and plain http only for the host "localhost" or a loopback IP address;
 * every other scheme fails, with scheme and host compared in lower case.
 */
#include "services/url_policy.h"

#include <QHostAddress>

namespace appshell {

bool isHttpsOrLoopback(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == u"https")
        return true;
    if (scheme != u"http")
        return false;
    const QString host = url.host().toLower();
    return host == u"localhost" || QHostAddress(host).isLoopback();
}

}  // namespace appshell
