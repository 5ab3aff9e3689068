#include "ui/browser_environment.h"

#include "app/browser_switches.h"
#include "app/compositing.h"
#include "common/errors.h"
#include "common/logger.h"
#include "common/settings.h"
#include "ui/early_compositing.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <unistd.h>

namespace appshell {

namespace {
const Logger kLog("AppShell");

// Chooses how the window composes the web view; must run before the first web engine object.
void applyCompositing(const QByteArray& chromiumFlags, std::optional<bool> directRendering)
{
    CompositingFacts facts;
    facts.setting = qEnvironmentVariable("APPSHELL_COMPOSITING");
    facts.chromiumFlags = QString::fromUtf8(chromiumFlags);
    facts.platform = QGuiApplication::platformName();
    facts.directRendering = directRendering;
    const CompositingChoice choice = chooseCompositing(facts);
    if (choice.mode == Compositing::software)
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    const QString mode = choice.mode == Compositing::software ? QStringLiteral("software") : QStringLiteral("gpu");
    kLog.info(QStringLiteral("Compositing: ") + mode + QStringLiteral(" (") + choice.reason + QStringLiteral(")"));
}
}  // namespace

BrowserEnvironment::BrowserEnvironment(ServerWait serverWait)
    : BrowserEnvironment(std::move(serverWait), xServerDirectRendering())
{
}

BrowserEnvironment::BrowserEnvironment(ServerWait serverWait, std::optional<bool> directRendering)
    : m_serverWait(std::move(serverWait)), m_directRendering(directRendering)
{
}

bool BrowserEnvironment::runningAsRoot() { return ::geteuid() == 0; }

QString BrowserEnvironment::userDataFolder()
{
    return QDir(settings::appSupportDir()).filePath(QLatin1String(kDataFolderName));
}

QString BrowserEnvironment::paymentDataFolder()
{
    return QDir(settings::appSupportDir()).filePath(QLatin1String(kPaymentDataFolderName));
}

QWebEngineProfile* BrowserEnvironment::paymentProfile()
{
    if (m_paymentProfile || !m_profile)
        return m_paymentProfile;
    const QString folder = paymentDataFolder();
    if (!QDir().mkpath(folder))
        kLog.warn(QStringLiteral("Cannot create '") + folder + QStringLiteral("'"));
    // A storage name of its own is what keeps it apart: cookies, local storage, cache and the
    // browser's remembered certificate decisions are all per profile.
    auto* profile = new QWebEngineProfile(QLatin1String(kPaymentDataFolderName), m_profile->parent());
    profile->setPersistentStoragePath(folder);
    profile->setCachePath(QDir(folder).filePath(QStringLiteral("cache")));
    profile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
    profile->setHttpCacheType(QWebEngineProfile::DiskHttpCache);
    m_paymentProfile = profile;
    return m_paymentProfile;
}

QString BrowserEnvironment::browserArguments(bool asRoot)
{
    // No --disable-web-security: the browser's same-origin rules stay on, or any frame could reach
    // the app's page. Chromium refuses to start as root with its sandbox on.
    return asRoot ? QStringLiteral("--no-sandbox") : QString();
}

QCoro::Task<bool> BrowserEnvironment::create()
{
    if (m_profile)
        co_return true;
    try {
        if (m_creating)
            throw StateError("The browser environment is already being created");
        m_creating = true;
        const QString folder = userDataFolder();
        const bool asRoot = runningAsRoot();
        const QString args = browserArguments(asRoot);
        kLog.info(QStringLiteral("WebView2 browser arguments: ") + args);
        kLog.info(QStringLiteral("WebView2 user data folder: ") + folder);
        if (asRoot)
            kLog.warn(QStringLiteral("Running as root: Chromium runs without its sandbox (--no-sandbox)"));
        if (!QDir().mkpath(folder))
            throw IoError(QStringLiteral("Cannot create '") + folder + QStringLiteral("'"));
        // Chromium reads its switches when the first web engine object is made, which is the
        // profile below. Of the environment's, an ordinary run keeps only the drawing ones
        // (tests add --disable-gpu) and no remote debugging (app/browser_switches.h).
        const BrowserSwitches switches =
            filterBrowserSwitches(QString::fromLocal8Bit(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS")),
                                  qEnvironmentVariable("QTWEBENGINE_REMOTE_DEBUGGING"), settings::devToolsEnabled());
        for (const QString& dropped : switches.dropped)
            kLog.warn(QStringLiteral("Ignored ") + dropped);
        if (switches.remoteDebugging)
            qputenv("QTWEBENGINE_REMOTE_DEBUGGING", switches.remoteDebugging->toLocal8Bit());
        else
            qunsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
        QByteArray flags = switches.chromiumFlags.toLocal8Bit();
        if (!flags.isEmpty() && !args.isEmpty())
            flags += ' ';
        flags += args.toUtf8();
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
        applyCompositing(flags, m_directRendering);

        // The server loads its identity on a worker thread while Chromium starts on this one
        // (the longest step of start-up); the environment counts as made once both are done.
        std::optional<QCoro::Task<>> serverUp;
        if (m_serverWait)
            serverUp.emplace(m_serverWait());

        auto* profile = new QWebEngineProfile(QLatin1String(kDataFolderName), QCoreApplication::instance());
        profile->setPersistentStoragePath(folder);
        profile->setCachePath(QDir(folder).filePath(QStringLiteral("cache")));
        profile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
        profile->setHttpCacheType(QWebEngineProfile::DiskHttpCache);
        // Start-up's timeline: Chromium is up (it held the event loop until now).
        kLog.debug(QStringLiteral("Browser environment made"));
        if (serverUp)
            co_await std::move(*serverUp);
        m_profile = profile;
        m_creating = false;
        co_return true;
    } catch (...) {
        m_creating = false;
        kLog.error(QStringLiteral("Failed to create WebView2 environment"), std::current_exception());
        co_return false;
    }
}

}  // namespace appshell
