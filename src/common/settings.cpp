/*
 * Reads the shell's settings from compiled-in build values, some replaced by environment variables
 * when those are set. Build values are UTF-8 string views, turned into QString through fromView.
 * applyApplicationIdentity sets the application name and version that QStandardPaths builds
 * appSupportDir() from, and records in an atomic flag that it has run. The list readers drop empty
 * entries and trim the rest.
 */
#include "common/settings.h"

#include "build_settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <atomic>

namespace appshell::settings {

namespace {
// The length is passed explicitly, so a view need not end in a NUL and is read only up to its
// size.
QString fromView(std::string_view v) { return QString::fromUtf8(v.data(), qsizetype(v.size())); }
}  // namespace

namespace {
// Atomic so that a thread other than the one that applied the identity can read the flag.
std::atomic_bool identityApplied = false;
}  // namespace

bool applicationIdentityApplied() { return identityApplied.load(); }

void applyApplicationIdentity()
{
    // An empty organization leaves only the application name in the per-user folder paths.
    QCoreApplication::setOrganizationName(QString());
    QCoreApplication::setApplicationName(fromView(build::appId));
    QCoreApplication::setApplicationVersion(fromView(build::version));
    // Stored after the names, so a thread that loads true also sees the names set above.
    identityApplied = true;
}

QString appSupportDir() { return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation); }

QString tempDir()
{
    const QString dir = QDir::tempPath();
    // Empty when the temporary path is not an existing folder.
    return QFileInfo(dir).isDir() ? dir : QString();
}

QStringList configMirrors()
{
    const QString overrideList = qEnvironmentVariable("APPSHELL_CONFIG_MIRRORS");
    QStringList out;
    // A value of only blanks counts as unset. A set value replaces the compiled-in list entirely:
    // "a, ,b" gives ["a", "b"].
    if (!overrideList.trimmed().isEmpty()) {
        for (const QString& url : overrideList.split(u',', Qt::SkipEmptyParts))
            if (!url.trimmed().isEmpty())
                out << url.trimmed();
        return out;
    }
    for (std::string_view m : build::configMirrors)
        out << fromView(m);
    return out;
}

QString assetsDir()
{
    const QString overrideDir = qEnvironmentVariable("APPSHELL_ASSETS_DIR");
    if (!overrideDir.isEmpty())
        return overrideDir;
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/assets");
    if (QFileInfo(beside).isDir())
        return beside;
    const QString installed = QCoreApplication::applicationDirPath() + QStringLiteral("/../share/")
                              + fromView(build::appName) + QStringLiteral("/assets");
    if (QFileInfo(installed).isDir())
        return QDir::cleanPath(installed);
    // The last fallback is a compile-time path; whether it exists is not checked.
    return QStringLiteral(APPSHELL_SOURCE_ASSETS_DIR);
}

bool logToStderr() { return qEnvironmentVariable("APPSHELL_LOG_STDERR") == QLatin1String("1"); }

bool devToolsEnabled() { return qEnvironmentVariable("APPSHELL_DEVTOOLS") == QLatin1String("1"); }

QString appId() { return fromView(build::appId); }

QString bundleSigningKey() { return fromView(build::bundleSigningKey); }

QString cryptoPassphrase() { return fromView(build::cryptoPassphrase); }

QStringList appUrlSchemes()
{
    QStringList out;
    for (std::string_view scheme : build::urlSchemes)
        if (!scheme.empty())
            out << fromView(scheme).trimmed().toLower();
    return out;
}

int backgroundExitSeconds()
{
    bool ok = false;
    const int seconds = qEnvironmentVariableIntValue("APPSHELL_BACKGROUND_EXIT_SECONDS", &ok);
    // Anything unparsable or out of range falls back to 60: "0", "7200" and "abc" each give 60.
    return ok && seconds >= 1 && seconds <= 3600 ? seconds : 60;
}

QStringList paymentAppSchemes()
{
    QStringList out;
    for (std::string_view scheme : build::paymentSchemes)
        if (!scheme.empty())
            out << fromView(scheme).trimmed().toLower();
    return out;
}

QStringList paymentOutcomeOrigins()
{
    QStringList out;
    for (std::string_view origin : build::paymentOutcomeOrigins)
        if (!origin.empty())
            out << fromView(origin).trimmed();
    return out;
}

}  // namespace appshell::settings
