// Which of the developer switches from the environment Chromium gets. Qt WebEngine reads
// QTWEBENGINE_CHROMIUM_FLAGS and QTWEBENGINE_REMOTE_DEBUGGING itself when its first object is
// made; both can undo what keeps the page apart from other sites and other users (a remote
// debugging port drives the page, bridge included, for anyone who can connect;
// --disable-web-security lets any frame into the app's page). So an ordinary run keeps only the
// switches that change how pixels are drawn, which tests and users with awkward drivers need;
// a developer's run (APPSHELL_DEVTOOLS=1) keeps them all, and its remote debugging listens on
// the loopback address only.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace appshell {

struct BrowserSwitches {
    // What QTWEBENGINE_CHROMIUM_FLAGS becomes: the kept switches, separated by one space.
    QString chromiumFlags;
    // What QTWEBENGINE_REMOTE_DEBUGGING becomes ("127.0.0.1:<port>"); nullopt: unset.
    std::optional<QString> remoteDebugging;
    // One text per dropped switch or setting, for the log.
    QStringList dropped;
};

// `chromiumFlags` and `remoteDebugging` as the environment has them (empty when unset).
BrowserSwitches filterBrowserSwitches(const QString& chromiumFlags, const QString& remoteDebugging, bool devTools);

// The switches an ordinary run keeps ("--name" or "--name=value").
const QStringList& harmlessChromiumSwitches();

}  // namespace appshell
