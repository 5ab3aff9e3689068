#include "app/page_rules.h"

#include <QUrl>

namespace appshell {

std::optional<QString> buildPageUrl(const PageUrlInput& input, const QString& route, const QString& query)
{
    QString url;
    if (input.devServer) {
        url = *input.devServer + route;
    } else {
        const std::optional<QString> local = input.sdkUrl ? input.sdkUrl(input.folder, input.mainFile) : std::nullopt;
        if (local) {
            url = *local;
            if (!route.isEmpty() && route.startsWith(u'/')) {
                QString path = route;
                if (path.endsWith(u'/'))
                    path.chop(1);
                // A route of "/" leaves nothing: the bundle's main file opens, as with no route.
                if (!path.isEmpty())
                    url = *input.sdkUrl(input.folder, path + QStringLiteral(".html"));
            }
        } else if (!input.remoteCdnUrl.isEmpty()) {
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
    hex.remove(u'#');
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

QString originOf(const QString& url)
{
    const QUrl parsed(url);
    if (!parsed.isValid() || parsed.host().isEmpty())
        return {};
    return parsed.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
        .toString(QUrl::FullyEncoded);
}

bool isOwnOrigin(const QString& origin, const QStringList& allowed)
{
    return !origin.isEmpty() && allowed.contains(origin);
}

bool acceptsLocalServerCertificate(const QUrl& url, const QByteArray& presentedDer, std::optional<int> serverPort,
                                   const QByteArray& serverDer)
{
    if (!serverPort || serverDer.isEmpty() || presentedDer != serverDer)
        return false;
    const QString host = url.host();
    return url.scheme() == u"https" && (host == u"localhost" || host == u"127.0.0.1") && url.port() == *serverPort;
}

LogLevel consoleLogLevel(ConsoleLevel level)
{
    switch (level) {
    case ConsoleLevel::warning: return LogLevel::warn;
    case ConsoleLevel::error: return LogLevel::error;
    case ConsoleLevel::info: break;
    }
    return LogLevel::debug;
}

}  // namespace appshell
