// Small rules of the main web view that need no browser: the page URL of a bundle, the
// background colour from navColor, the shell's own origins, console levels.
#pragma once

#include "common/logger.h"

#include <QByteArray>
#include <QColor>
#include <QUrl>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace appshell {

struct PageUrlInput {
    QString sdkId;
    QString folder;        // last segment of the entry's local path
    QString mainFile;
    QString remoteCdnUrl;
    std::optional<QString> devServer;  // the app variant's URL for this id
    // Builds "https://localhost:<port>/sdk/<folder>/<file>"; nullopt while the server has no port.
    std::function<std::optional<QString>(const QString& folder, const QString& file)> sdkUrl;
};

// The page URL for a bundle with an optional route and query; nullopt when there is none.
std::optional<QString> buildPageUrl(const PageUrlInput& input, const QString& route, const QString& query);

// "#RRGGBB" / "AARRGGBB" (any "#" removed, white space trimmed) as a colour; nullopt otherwise.
std::optional<QColor> parseNavColor(const std::optional<QString>& text);

// "scheme://host[:port]" of a URL text, empty when it has no host.
QString originOf(const QString& url);
// True when `origin` is one of `allowed` (origins compared exactly).
bool isOwnOrigin(const QString& origin, const QStringList& allowed);

// Whether the browser may accept a certificate it does not trust for a load of `url`: only for
// the local server's own origin (https, "localhost" or 127.0.0.1, the server's port) and only
// when the certificate presented is the server's own (`presentedDer` equals `serverDer`). Any
// other host, port or certificate keeps the browser's refusal.
bool acceptsLocalServerCertificate(const QUrl& url, const QByteArray& presentedDer, std::optional<int> serverPort,
                                   const QByteArray& serverDer);

enum class ConsoleLevel { info, warning, error };
LogLevel consoleLogLevel(ConsoleLevel level);

}  // namespace appshell
