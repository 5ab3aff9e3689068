#include "app/browser_switches.h"

namespace appshell {

namespace {

// Where the remote debugging port listens, always: Chromium's default, said out loud.
const QString kLoopback = QStringLiteral("127.0.0.1");

QString nameOf(const QString& token)
{
    const qsizetype equals = token.indexOf(u'=');
    return equals < 0 ? token : token.left(equals);
}

std::optional<int> portOf(const QString& text)
{
    bool ok = false;
    const int port = text.trimmed().toInt(&ok);
    if (!ok || port < 1 || port > 65535)
        return std::nullopt;
    return port;
}

}  // namespace

const QStringList& harmlessChromiumSwitches()
{
    // How frames are drawn and at what scale; none of them reaches past the page's own pixels.
    // Tests and the scripts run with --disable-gpu; users with broken GPU drivers need the rest.
    static const QStringList kSwitches {
        QStringLiteral("--disable-gpu"),
        QStringLiteral("--disable-gpu-compositing"),
        QStringLiteral("--disable-gpu-rasterization"),
        QStringLiteral("--disable-gpu-shader-disk-cache"),
        QStringLiteral("--disable-software-rasterizer"),
        QStringLiteral("--disable-smooth-scrolling"),
        QStringLiteral("--enable-gpu-rasterization"),
        QStringLiteral("--ignore-gpu-blocklist"),
        QStringLiteral("--use-gl"),
        QStringLiteral("--use-angle"),
        QStringLiteral("--force-device-scale-factor"),
        QStringLiteral("--num-raster-threads"),
    };
    return kSwitches;
}

BrowserSwitches filterBrowserSwitches(const QString& chromiumFlags, const QString& remoteDebugging, bool devTools)
{
    BrowserSwitches result;
    QStringList kept;
    // Qt WebEngine splits the variable at spaces, as here.
    for (const QString& token : chromiumFlags.split(u' ', Qt::SkipEmptyParts)) {
        const QString name = nameOf(token);
        // Chromium also takes "-name"; only the "--name" spelling is ever on the list.
        const bool harmless = name.startsWith(QLatin1String("--")) && harmlessChromiumSwitches().contains(name);
        // Remote debugging listens on the loopback address even for a developer.
        const bool address =
            name == QLatin1String("--remote-debugging-address") || name == QLatin1String("-remote-debugging-address");
        if (harmless || (devTools && !address))
            kept << token;
        else
            result.dropped << QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS switch ") + token;
    }
    result.chromiumFlags = kept.join(u' ');

    const QString debugging = remoteDebugging.trimmed();
    if (!debugging.isEmpty()) {
        // "<port>" or "<address>:<port>", as Qt WebEngine reads it.
        const qsizetype colon = debugging.lastIndexOf(u':');
        const std::optional<int> port = portOf(colon < 0 ? debugging : debugging.mid(colon + 1));
        if (!devTools)
            result.dropped << QStringLiteral("QTWEBENGINE_REMOTE_DEBUGGING=") + debugging
                                  + QStringLiteral(" (needs APPSHELL_DEVTOOLS=1)");
        else if (!port)
            result.dropped << QStringLiteral("QTWEBENGINE_REMOTE_DEBUGGING=") + debugging
                                  + QStringLiteral(" (not a port)");
        else {
            result.remoteDebugging = kLoopback + u':' + QString::number(*port);
            if (colon >= 0 && debugging.left(colon) != kLoopback)
                result.dropped << QStringLiteral("QTWEBENGINE_REMOTE_DEBUGGING address ") + debugging.left(colon)
                                      + QStringLiteral(" (remote debugging listens on ") + kLoopback
                                      + QStringLiteral(" only)");
        }
    }
    return result;
}

}  // namespace appshell
