// Small rules of the main web view that need no browser: the page URL of a bundle, the
// background colour from navColor, the shell's own origins, where the main frame may go, which
// console lines are kept, console levels.
#pragma once

#include "common/logger.h"
#include "common/url_text.h"

#include <QByteArray>
#include <QColor>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <optional>

namespace appshell {

struct PageUrlInput {
    QString sdkId;
    QString folder;  // last segment of the entry's local path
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

// Whether the browser may accept a certificate it does not trust for a load of `url`: only for
// the local server's own origin (https, "localhost" or 127.0.0.1, the server's port) and only
// when the certificate presented is the server's own (`presentedDer` equals `serverDer`). Any
// other host, port or certificate keeps the browser's refusal.
bool acceptsLocalServerCertificate(const QUrl& url, const QByteArray& presentedDer, std::optional<int> serverPort,
                                   const QByteArray& serverDer);

// True for an https (or wss) load of a loopback host (localhost, a name under .localhost, 127.0.0.0/8,
// ::1) on a port that is not the port of one of `ownOrigins` (the local server, the development
// servers). The browser remembers an accepted certificate per host, not per port: without this,
// the local server's certificate, once accepted for its own origin, would let whoever holds its
// key serve as the app on any other port of this machine.
bool isStrayLoopbackHttps(const QUrl& url, const QStringList& ownOrigins);

// Where a frame inside the main view may navigate: web pages and in-page documents (http, https,
// about, data, blob). Any other scheme could only be opened by the desktop.
bool frameMayNavigate(const QUrl& url);

// Why the main frame is about to navigate, as far as the browser tells.
enum class NavigationCause {
    shell,  // the shell's own load() or setHtml()
    reload,
    backForward,
    link,  // a link or a script of a frame (the browser does not say whether a user clicked)
    formSubmit,
    redirect,  // a server's redirect of a navigation under way
    other,
};
enum class NavigationVerdict {
    allow,
    paymentRedirect,  // cancel and hand the URL to the payment outcome
    openInBrowser,    // cancel and give the URL to the desktop's browser
    refuse,
};
// The main frame stays on the shell's own origins: the shell's own loads and reloads go ahead,
// payment redirects are caught, an http(s) link to any other origin opens the desktop's browser,
// and every other navigation away is refused.
NavigationVerdict mainFrameNavigation(const QString& url, NavigationCause cause, const QStringList& ownOrigins);

// A console line is kept only when the page and the script that wrote it are of own origins:
// frames of other origins must not be able to fill the log.
bool keepConsoleLine(const QString& pageUrl, const QString& sourceUrl, const QStringList& ownOrigins);

enum class ConsoleLevel { info, warning, error };
LogLevel consoleLogLevel(ConsoleLevel level);

}  // namespace appshell
