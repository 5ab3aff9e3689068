/*
 * Drives the main view's page in a fixed order. follow wires the page's load and renderer-end
 * signals and starts an about:blank load. When that load ends, the view counts as created: the
 * bridge hook runs and any URL that loadSdk parked in the meantime is loaded. Each real load
 * starts a 60 s page-load timer; a first successful load switches to a 15 s READY timer, and
 * onReady stops both. Load failures, renderer ends and either timeout lead to the shell's error
 * view, and the callbacks show nothing unless the shell is on screen.
 */
#include "ui/page_lifecycle.h"

#include "app/page_rules.h"
#include "app/shell_boot.h"
#include "common/logger.h"
#include "common/url_text.h"
#include "services/app_variant.h"
#include "ui/local_server.h"
#include "ui/shell_web_page.h"
#include "ui/web_view_shell.h"

#include <QWebEngineLoadingInfo>
#include <QWebEngineView>

namespace appshell {

namespace {
const Logger kLog("AppShell");
}  // namespace

PageLifecycle::PageLifecycle(WebViewShell& shell, const LocalServer& server, const AppVariant& variant,
                             std::function<void()> viewCreated, QObject* parent)
    : QObject(parent), m_shell(shell), m_server(server), m_variant(variant), m_viewCreated(std::move(viewCreated))
{
    // Both timers are single-shot, so each fires at most once per start; startPageLoadTimer and
    // onLoadingChanged restart them.
    m_pageLoadTimer.setSingleShot(true);
    m_pageLoadTimer.setInterval(kPageLoadMs);
    connect(&m_pageLoadTimer, &QTimer::timeout, this, &PageLifecycle::onPageLoadTimeout);
    m_readyTimer.setSingleShot(true);
    m_readyTimer.setInterval(kReadyMs);
    connect(&m_readyTimer, &QTimer::timeout, this, &PageLifecycle::onReadyTimeout);
}

void PageLifecycle::follow(QWebEngineView* view, ShellWebPage* page)
{
    m_view = view;
    m_page = page;
    connect(page, &QWebEnginePage::loadingChanged, this, &PageLifecycle::onLoadingChanged);
    connect(page, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int exitCode) {
                onRenderProcessTerminated(int(status), exitCode);
            });
    // The view counts as created once its about:blank load has ended: a page loaded while it is
    // still under way is folded into it by the engine, which then reports the end of the
    // about:blank load only, so the page would never count as loaded.
    m_blankLoading = true;
    view->load(QUrl(QStringLiteral("about:blank")));
}

void PageLifecycle::forgetView()
{
    // Stopping the timers first keeps a timeout meant for the removed view from showing an error
    // later.
    stopTimers();
    // Dropping this object's connections to the old page keeps its late load or renderer signals
    // from changing state that now belongs to the next view.
    if (m_page)
        disconnect(m_page, nullptr, this, nullptr);
    m_view = nullptr;
    m_page = nullptr;
    // With this false, loadSdk parks its URL until the next followed view's about:blank load has
    // ended.
    m_webViewCreated = false;
    m_blankLoading = false;
}

void PageLifecycle::resetForBoot()
{
    m_webViewCreated = false;
    // Unlike forgetView, this keeps the timers and the followed view and drops only readiness and
    // a parked URL, so the next loadSdk parks again.
    m_pendingUrl.reset();
}

void PageLifecycle::onViewCreated()
{
    // With no page or with the shell off screen, the view does not count as created and any parked
    // URL stays parked.
    if (!m_page || !m_shell.onScreen())
        return;
    // Start-up's timeline: the renderer is up; the page loads from here.
    kLog.debug(QStringLiteral("View created"));
    // The hook runs before the parked load begins, so whatever it wires is in place for that page.
    m_viewCreated();
    m_webViewCreated = true;
    if (m_pendingUrl) {
        // Copied out before the reset, because reset destroys the stored string.
        const QString url = *m_pendingUrl;
        m_pendingUrl.reset();
        loadNow(url);
        startPageLoadTimer();
    }
}

void PageLifecycle::loadNow(const QString& url)
{
    kLog.debug(QStringLiteral("Loading ") + urlForLog(url));
    if (m_view)
        m_view->load(QUrl(url));
}

void PageLifecycle::stopTimers()
{
    m_pageLoadTimer.stop();
    m_readyTimer.stop();
}

void PageLifecycle::startPageLoadTimer()
{
    // Stopping first also drops a READY timer left over from the previous page, so only the new
    // load's 60 s limit runs.
    stopTimers();
    m_pageLoadTimer.start();
}

void PageLifecycle::loadSdk(const SdkEntry& entry, const QString& route, const QString& query)
{
    PageUrlInput input;
    input.sdkId = entry.id;
    input.folder = entry.folderName();
    input.mainFile = entry.mainFile;
    input.remoteCdnUrl = entry.remoteCdnUrl;
    input.devServer = m_variant.devServer(entry.id);
    input.sdkUrl = m_server.sdkUrl;
    const std::optional<QString> url = buildPageUrl(input, route, query);
    if (!url) {
        kLog.error(QStringLiteral("No URL for SDK ") + entry.id);
        m_shell.showError(ShellBoot::kRestartMessage);
        return;
    }
    // Cleared even when the URL is parked, so the timeouts and readiness checks judge the new page
    // afresh.
    m_readyReceived = false;
    m_pageLoaded = false;
    m_shell.pageStarting();
    // Example: during boot, before the about:blank load ends, m_webViewCreated is false, so the
    // URL waits here; a second call before then replaces it, and onViewCreated loads only the last
    // URL and starts the 60 s timer.
    if (!m_webViewCreated || !m_view) {
        m_pendingUrl = *url;
        return;
    }
    loadNow(*url);
    startPageLoadTimer();
}

void PageLifecycle::onLoadingChanged(const QWebEngineLoadingInfo& info)
{
    const QString url = info.url().toString(QUrl::FullyEncoded);
    // Any status other than a start ends the blank load, whether it succeeded or failed. It is
    // handled before the failure branch, so a failed about:blank still marks the view created.
    if (m_blankLoading && info.status() != QWebEngineLoadingInfo::LoadStartedStatus) {
        m_blankLoading = false;
        onViewCreated();
    }
    if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus) {
        // A navigation the page's guard blocked: the page it would have left is still shown.
        if (m_page && m_page->takeBlocked(info.url()))
            return;
        // Qt reports load errors of the main frame only.
        kLog.error(QStringLiteral("WebView error [main]: ") + info.errorString() + QStringLiteral(" (")
                   + QString::number(int(info.errorDomain())) + QStringLiteral("/") + QString::number(info.errorCode())
                   + QStringLiteral(") url=") + url);
        // A failed about:blank, or any failure while off screen, is only logged; otherwise the
        // timers stop so that neither timeout shows the error a second time.
        if (url != QLatin1String("about:blank") && m_shell.onScreen()) {
            stopTimers();
            m_shell.showError(ShellBoot::kRestartMessage);
        }
        return;
    }
    // Only a successful load of a real page goes on from here; load starts and the blank page stop
    // at this point.
    if (info.status() != QWebEngineLoadingInfo::LoadSucceededStatus || url == QLatin1String("about:blank"))
        return;
    kLog.debug(QStringLiteral("Page loaded: ") + urlForLog(url));
    m_pageLoadTimer.stop();
    // Only the first successful load after loadSdk starts the 15 s READY wait, and only if READY
    // has not already arrived.
    if (!m_pageLoaded && m_shell.onScreen()) {
        m_pageLoaded = true;
        if (!m_readyReceived) {
            m_readyTimer.stop();
            m_readyTimer.start();
        }
    }
}

void PageLifecycle::onRenderProcessTerminated(int status, int exitCode)
{
    QString reason;
    // A status outside these four cases leaves reason empty.
    switch (QWebEnginePage::RenderProcessTerminationStatus(status)) {
    case QWebEnginePage::NormalTerminationStatus: reason = QStringLiteral("ended"); break;
    case QWebEnginePage::AbnormalTerminationStatus: reason = QStringLiteral("ended abnormally"); break;
    case QWebEnginePage::CrashedTerminationStatus: reason = QStringLiteral("crashed"); break;
    case QWebEnginePage::KilledTerminationStatus: reason = QStringLiteral("was killed"); break;
    }
    kLog.error(QStringLiteral("The page's renderer process ") + reason + QStringLiteral(" (exit code ")
               + QString::number(exitCode) + QStringLiteral(")"));
    // The timers stop first so that a timeout cannot show a second error after this one.
    stopTimers();
    Q_EMIT pageProcessEnded(QStringLiteral("The page's renderer process ") + reason);
    // What is left on screen is the last frame of a page that no longer runs: the error view
    // replaces it, and Try Again boots into a new view on a new process.
    if (m_shell.onScreen())
        m_shell.showError(ShellBoot::kRestartMessage);
}

void PageLifecycle::onPageLoadTimeout()
{
    // A timeout that fires after the page loaded or after READY arrived is stale and is ignored.
    if (m_pageLoaded || m_readyReceived || !m_shell.onScreen())
        return;
    kLog.error(QStringLiteral("PAGE LOAD TIMED OUT after 60s (dev server down or network unreachable?)"));
    m_shell.showError(ShellBoot::kRestartMessage);
}

void PageLifecycle::onReadyTimeout()
{
    // Only a missing READY shows the error; a READY that arrived after the timer started still
    // cancels it here.
    if (m_readyReceived || !m_shell.onScreen())
        return;
    kLog.error(
        QStringLiteral("SDK TIMED OUT after 15s — no READY received (check the JS console output above for errors)"));
    m_shell.showError(ShellBoot::kRestartMessage);
}

void PageLifecycle::onReady()
{
    // The timers stop even when the shell is off screen, so a late READY never leaves one running;
    // the READY itself is recorded only when on screen.
    stopTimers();
    if (!m_shell.onScreen())
        return;
    m_readyReceived = true;
    m_shell.pageReady();
}

void PageLifecycle::onNavigate(const Json& map)
{
    std::optional<QString> route;
    std::optional<QString> sdkId;
    // A payload that is not an object, or a field that is not a string, is treated as absent.
    if (map.is_object()) {
        if (auto it = map.find("route"); it != map.end() && it->is_string())
            route = toQString(it->get<std::string>());
        if (auto it = map.find("sdkId"); it != map.end() && it->is_string())
            sdkId = toQString(it->get<std::string>());
    }
    // Example: {"route":"/cart"} loads the default SDK at /cart; {"sdkId":"x"} loads x with an
    // empty route, or the default SDK if x is unknown.
    if (!route && !sdkId)
        return;
    const std::optional<GlobalAppConfig> config = m_shell.config();
    if (!config)
        return;
    std::optional<SdkEntry> entry = sdkId ? config->sdkById(*sdkId) : std::nullopt;
    if (!entry)
        entry = config->defaultSdk();
    if (!entry)
        return;
    loadSdk(*entry, route.value_or(QString()));
}

void PageLifecycle::onClose()
{
    // Loads the default SDK with no route or query; with no config or no default SDK, nothing
    // happens.
    const std::optional<GlobalAppConfig> config = m_shell.config();
    if (config)
        if (const std::optional<SdkEntry> entry = config->defaultSdk())
            loadSdk(*entry);
}

void PageLifecycle::reloadWithQuery(const std::optional<QString>& query)
{
    // While off screen, the reload request is dropped entirely.
    if (!m_shell.onScreen())
        return;
    const std::optional<GlobalAppConfig> config = m_shell.config();
    if (config)
        if (const std::optional<SdkEntry> entry = config->defaultSdk()) {
            // The route is empty, and a missing query becomes an empty one.
            loadSdk(*entry, QString(), query.value_or(QString()));
            return;
        }
    // With no config or no default SDK, this falls back to reloading whatever the view currently
    // shows.
    if (m_view)
        m_view->reload();
}

}  // namespace appshell
