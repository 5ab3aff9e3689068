/*
 * Builds, once per process, the web engine profile the window uses. create() awaits the
 * certificate pin from the configured source and appends the resulting Chromium switches to
 * QTWEBENGINE_CHROMIUM_FLAGS. It then makes a QWebEngineProfile whose storage and disk cache live
 * in the user data folder. Failures are logged and returned as false rather than thrown.
 */
#include "app/browser_environment.h"

#include "app/logger.h"
#include "common/errors.h"
#include "common/settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <unistd.h>

namespace appshell {

namespace {
const Logger kLog("AppShell");
}

BrowserEnvironment& BrowserEnvironment::instance()
{
    // A function-local static, made on the first call; the language makes its initialisation
    // happen once even with concurrent callers.
    static BrowserEnvironment env;
    return env;
}

// The effective user id, so a set-user-id run as root counts as root too.
bool BrowserEnvironment::runningAsRoot() { return ::geteuid() == 0; }

QString BrowserEnvironment::userDataFolder()
{
    return QDir(settings::appSupportDir()).filePath(QLatin1String(kDataFolderName));
}

QString BrowserEnvironment::browserArguments(const QString& pin, bool asRoot)
{
    // Example: pin "abc" as root gives "--disable-web-security
    // --ignore-certificate-errors-spki-list=abc --no-sandbox".
    QString args = QStringLiteral("--disable-web-security --ignore-certificate-errors-spki-list=") + pin;
    // Chromium refuses to start as root with its sandbox on.
    if (asRoot)
        args += QStringLiteral(" --no-sandbox");
    return args;
}

QCoro::Task<bool> BrowserEnvironment::create()
{
    // Once a profile exists, later calls succeed without awaiting the pin again.
    if (m_profile)
        co_return true;
    try {
        // A call overlapping one that is still awaiting the pin lands in the catch below and
        // returns false.
        if (m_creating)
            throw StateError("The browser environment is already being created");
        m_creating = true;
        if (!m_pinSource)
            throw StateError("No source for the local server's certificate pin");
        // The awaited callable is a local copy, so replacing m_pinSource during the await does not
        // touch it.
        PinSource source = m_pinSource;
        const QString pin = co_await source();
        // Checked again after the await, since m_profile may have been set while the pin was
        // awaited.
        if (m_profile) {
            m_creating = false;
            co_return true;
        }
        const QString folder = userDataFolder();
        const bool asRoot = runningAsRoot();
        const QString args = browserArguments(pin, asRoot);
        kLog.info(QStringLiteral("WebView2 browser arguments: ") + args);
        kLog.info(QStringLiteral("WebView2 user data folder: ") + folder);
        if (asRoot)
            kLog.warn(QStringLiteral("Running as root: Chromium runs without its sandbox (--no-sandbox)"));
        if (!QDir().mkpath(folder))
            throw IoError(QStringLiteral("Cannot create '") + folder + QStringLiteral("'"));
        // Chromium reads its switches when the first web engine object is made, which is the
        // profile below; switches given by the environment (tests add --disable-gpu) stay.
        QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").trimmed();
        // Example: an existing "--disable-gpu" becomes "--disable-gpu --disable-web-security ..."
        // with one space between; an empty variable gets the arguments alone.
        if (!flags.isEmpty())
            flags += ' ';
        flags += args.toUtf8();
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);

        // Parented to the application object, so the profile stays until the application is
        // destroyed.
        auto* profile = new QWebEngineProfile(QLatin1String(kDataFolderName), QCoreApplication::instance());
        profile->setPersistentStoragePath(folder);
        profile->setCachePath(QDir(folder).filePath(QStringLiteral("cache")));
        profile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
        profile->setHttpCacheType(QWebEngineProfile::DiskHttpCache);
        m_profile = profile;
        // m_creating is cleared on every exit path, so a later call can retry after a failure.
        m_creating = false;
        co_return true;
    } catch (...) {
        m_creating = false;
        kLog.error(QStringLiteral("Failed to create WebView2 environment"), std::current_exception());
        co_return false;
    }
}

}  // namespace appshell
