/*
 * Decisions for the main web view that are made from their arguments alone. They cover which URL a
 * bundle opens, what colour navColor names, where the main frame and its sub-frames may go, which
 * certificates and loopback loads are let through, and which console lines are kept and at what
 * level. None of these functions keeps state of its own, so they can be called in any order.
 */
#include "app/page_rules.h"

#include "payment/payment_redirect.h"

#include <QHostAddress>
#include <QUrl>

namespace appshell {

std::optional<QString> buildPageUrl(const PageUrlInput& input, const QString& route, const QString& query)
{
    QString url;
    if (input.devServer) {
        // A development server wins over the local copy and the CDN, and the route is simply
        // appended to it.
        url = *input.devServer + route;
    } else {
        const std::optional<QString> local = input.sdkUrl ? input.sdkUrl(input.folder, input.mainFile) : std::nullopt;
        if (local) {
            url = *local;
            // "/settings/" is cut to "/settings" and asked for as the file "/settings.html" of the
            // bundle folder.
            if (!route.isEmpty() && route.startsWith(u'/')) {
                QString path = route;
                if (path.endsWith(u'/'))
                    path.chop(1);
                // A route of "/" leaves nothing: the bundle's main file opens, as with no route.
                if (!path.isEmpty())
                    url = *input.sdkUrl(input.folder, path + QStringLiteral(".html"));
            }
        } else if (!input.remoteCdnUrl.isEmpty()) {
            // The CDN URL is used as it is; the route is not applied to it.
            url = input.remoteCdnUrl;
        } else {
            return std::nullopt;
        }
    }
    if (!query.isEmpty())
        url += (url.contains(u'?') ? QStringLiteral("&") : QStringLiteral("?")) + query;
    return url;
}

std::optional<QColor> parseNavColor(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    QString hex = text->trimmed();
    // Every "#" is removed, not only a leading one.
    hex.remove(u'#');
    // Six digits get an opaque alpha: "#1A2B3C" becomes FF1A2B3C.
    if (hex.size() == 6)
        hex.prepend(QStringLiteral("FF"));
    else if (hex.size() != 8)
        return std::nullopt;
    bool ok = false;
    const uint argb = hex.toUInt(&ok, 16);
    if (!ok)
        return std::nullopt;
    return QColor::fromRgba(argb);
}

NavigationVerdict mainFrameNavigation(const QString& url, NavigationCause cause, const QStringList& ownOrigins)
{
    // Payment redirects are checked first, so they are caught even on a shell load or on an own
    // origin.
    if (isPaymentRedirect(url))
        return NavigationVerdict::paymentRedirect;
    if (cause == NavigationCause::shell || cause == NavigationCause::reload || isOwnOrigin(url, ownOrigins))
        return NavigationVerdict::allow;
    const QString scheme = QUrl(url).scheme().toLower();
    // Only links open the browser; a redirect or a form submission to another origin is refused.
    if (cause == NavigationCause::link && (scheme == QLatin1String("https") || scheme == QLatin1String("http")))
        return NavigationVerdict::openInBrowser;
    return NavigationVerdict::refuse;
}

bool keepConsoleLine(const QString& pageUrl, const QString& sourceUrl, const QStringList& ownOrigins)
{
    return isOwnOrigin(pageUrl, ownOrigins) && isOwnOrigin(sourceUrl, ownOrigins);
}

bool acceptsLocalServerCertificate(const QUrl& url, const QByteArray& presentedDer, std::optional<int> serverPort,
                                   const QByteArray& serverDer)
{
    // An empty server certificate never matches, not even an empty presented one.
    if (!serverPort || serverDer.isEmpty() || presentedDer != serverDer)
        return false;
    const QString host = url.host();
    return url.scheme() == u"https" && (host == u"localhost" || host == u"127.0.0.1") && url.port() == *serverPort;
}

bool isStrayLoopbackHttps(const QUrl& url, const QStringList& ownOrigins)
{
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("wss"))
        return false;
    const QString host = url.host().toLower();
    const bool loopback = host == QLatin1String("localhost") || host.endsWith(QLatin1String(".localhost"))
                          || QHostAddress(host).isLoopback();
    if (!loopback)
        return false;
    const int port = url.port(443);
    for (const QString& own : ownOrigins) {
        const QUrl ownUrl(own);
        const int ownPort =
            ownUrl.port(ownUrl.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0 ? 80 : 443);
        if (!ownUrl.host().isEmpty() && ownPort == port)
            return false;
    }
    return true;
}

bool frameMayNavigate(const QUrl& url)
{
    static const QStringList kWeb = {QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("about"),
                                     QStringLiteral("data"), QStringLiteral("blob")};
    return kWeb.contains(url.scheme().toLower());
}

LogLevel consoleLogLevel(ConsoleLevel level)
{
    switch (level) {
    case ConsoleLevel::warning: return LogLevel::warn;
    case ConsoleLevel::error: return LogLevel::error;
    case ConsoleLevel::info: break;
    }
    // Info, and any value outside the switch, logs at debug level.
    return LogLevel::debug;
}

}  // namespace appshell
