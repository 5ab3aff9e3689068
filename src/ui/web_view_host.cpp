#include "ui/web_view_host.h"

#include "app/host_channel.h"
#include "app/page_rules.h"
#include "app/shell_boot.h"
#include "bridge/app_bridge.h"
#include "bridge/dispatcher.h"
#include "common/errors.h"
#include "common/logger.h"
#include "common/url_text.h"
#include "diagnostics/task.h"
#include "platform/url_launcher.h"
#include "server/stream_sessions.h"
#include "services/app_dio.h"
#include "services/app_variant.h"
#include "services/payment_callback.h"
#include "ui/browser_environment.h"
#include "ui/payment/payment_screens.h"
#include "ui/shell_host_scripts.h"
#include "ui/shell_web_page.h"

#include <QCoro/QCoroSignal>
#include <QFile>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

namespace appshell {

namespace {

const Logger kLog("AppShell");

WebViewHost::LocalServer& localServer()
{
    static WebViewHost::LocalServer server;
    return server;
}

// The local server's certificate, for its own origin only: the main view and the payment views
// alike.
ShellWebPage::CertificateCheck localServerCertificateCheck()
{
    return [](const QUrl& url, const QByteArray& presentedDer) {
        const WebViewHost::LocalServer& server = localServer();
        const std::optional<QString> base = server.baseUrl ? server.baseUrl() : std::nullopt;
        const std::optional<int> port = base ? std::optional<int>(QUrl(*base).port()) : std::nullopt;
        return acceptsLocalServerCertificate(url, presentedDer, port,
                                             server.certificateDer ? server.certificateDer() : QByteArray());
    };
}

}  // namespace

void WebViewHost::setLocalServer(LocalServer server) { localServer() = std::move(server); }

void WebViewHost::setHandlerServices(HandlerServices services) { m_handlerServices.emplace(std::move(services)); }

WebViewHost::WebViewHost(WebViewShell& shell, QObject* parent) : QObject(parent), m_shell(shell)
{
    m_pageLoadTimer.setSingleShot(true);
    m_pageLoadTimer.setInterval(kPageLoadMs);
    connect(&m_pageLoadTimer, &QTimer::timeout, this, &WebViewHost::onPageLoadTimeout);
    m_readyTimer.setSingleShot(true);
    m_readyTimer.setInterval(kReadyMs);
    connect(&m_readyTimer, &QTimer::timeout, this, &WebViewHost::onReadyTimeout);
}

WebViewHost::~WebViewHost() = default;

QWebEngineView* WebViewHost::view() const { return m_view.data(); }

QStringList WebViewHost::ownOrigins() const
{
    // Nothing from the configuration document: it is not signed, so an origin it names is not
    // vouched for by anything the shell holds.
    QStringList origins;
    if (localServer().baseUrl)
        if (const std::optional<QString> base = localServer().baseUrl())
            origins << originOf(*base);
    for (const auto& [id, url] : AppVariant::instance().devServers())
        origins << originOf(url);
    origins.removeAll(QString());
    return origins;
}

bool WebViewHost::mainFrameIsOwn() const
{
    if (!m_page)
        return false;
    // Asked for every batch of calls: decided again only when the page's URL has changed.
    const QUrl url = m_page->url();
    if (url != m_gateUrl) {
        m_gateUrl = url;
        m_gateOpen = isOwnOrigin(url.toString(QUrl::FullyEncoded), ownOrigins());
    }
    return m_gateOpen;
}

void WebViewHost::openInBrowser(const QUrl& url)
{
    if (!m_handlerServices || !m_handlerServices->urlLauncher.launch(url, UrlLauncher::Mode::externalApplication))
        kLog.warn(QStringLiteral("The browser did not take the link: ") + originOf(url.toString(QUrl::FullyEncoded)));
}

void WebViewHost::resetForBoot()
{
    m_webViewCreated = false;
    m_pendingUrl.reset();
}

QWebEngineView* WebViewHost::createView(QWidget* parent)
{
    QWebEngineProfile* profile = BrowserEnvironment::instance().profile();
    if (!profile)
        return nullptr;
    destroyView();
    auto* view = new QWebEngineView(parent);
    auto* page = new ShellWebPage(profile, [this] { return ownOrigins(); }, view);
    page->setCertificateCheck(localServerCertificateCheck());
    QWebEngineSettings* s = page->settings();
    s->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
    // Windows only on a user's click (the browser's popup blocker); ShellWebPage opens none itself.
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    s->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, true);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
    s->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
    s->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    page->setBackgroundColor(Qt::transparent);
    view->setContextMenuPolicy(Qt::NoContextMenu);
    view->setPage(page);

    m_channel = new HostChannel(page);
    m_channel->setCallGate([this] { return mainFrameIsOwn(); });
    m_channel->setOwnOrigins([this] { return ownOrigins(); });
    m_webChannel = attachShellHost(page, m_channel);

    connect(page, &QWebEnginePage::loadingChanged, this, &WebViewHost::onLoadingChanged);
    connect(page, &ShellWebPage::paymentRedirect, this,
            [this](const QString& url) { startDetached(resolvePaymentRedirect(url)); });
    connect(page, &ShellWebPage::openInBrowser, this, &WebViewHost::openInBrowser);
    view->installEventFilter(this);

    m_view = view;
    m_page = page;
    // The view starts on about:blank, which also starts its renderer early. It counts as created
    // once that load has ended: a page loaded while it is still under way is folded into it by
    // the engine, which then reports the end of the about:blank load only, so the page would
    // never count as loaded.
    m_blankLoading = true;
    view->load(QUrl(QStringLiteral("about:blank")));
    return view;
}

void WebViewHost::onViewCreated()
{
    // The view exists: wire the bridge and load what the boot asked for meanwhile.
    if (!m_page || !m_shell.onScreen())
        return;
    if (!m_handlerServices)
        throw StateError("WebViewHost: setHandlerServices() must be called before the view is created");
    m_webViewCreated = true;
    AppBridge::Callbacks callbacks;
    callbacks.onReady = [this] { onReady(); };
    callbacks.onSdkError = [this](std::string text) { onSdkError(toQString(text)); };
    callbacks.onNavigate = [this](Json map) { onNavigate(map); };
    callbacks.onClose = [this](std::optional<std::string>) { onClose(); };
    callbacks.onNavColor = [this](std::optional<std::string> colour) {
        setNavColor(colour ? std::optional<QString>(toQString(*colour)) : std::nullopt);
    };
    callbacks.openPaymentScreen = [this](PaymentScreenRequest request) { return openPaymentScreen(std::move(request)); };
    auto bridge = std::make_unique<AppBridge>([this](QString s) { return runScript(std::move(s)); }, std::move(callbacks));
    auto ownedContext = std::make_unique<HandlerContext>(*bridge, *m_handlerServices);
    m_bridge = bridge.get();
    HandlerContext* context = ownedContext.get();
    m_bridges.push_back(OwnedBridge {std::move(bridge), std::move(ownedContext)});
    m_channel->setHandler(QStringLiteral("AppBridge"), [context](Json args) { return dispatch(*context, std::move(args)); });
    if (m_pendingUrl) {
        const QString url = *m_pendingUrl;
        m_pendingUrl.reset();
        loadNow(url);
        startPageLoadTimer();
    }
}

void WebViewHost::destroyView()
{
    // Keys of encrypted media live as long as the view that opened their sessions.
    if (m_handlerServices)
        m_handlerServices->streams.disposeAll();
    m_pageLoadTimer.stop();
    m_readyTimer.stop();
    // The page that opened a payment screen is gone: its screens end without an outcome.
    if (m_payments)
        m_payments->closeAll();
    if (m_view) {
        m_view->hide();
        m_view->deleteLater();
    }
    m_view = nullptr;
    m_page = nullptr;
    m_channel = nullptr;
    m_webChannel = nullptr;
    m_webViewCreated = false;
    m_blankLoading = false;
}

QCoro::Task<> WebViewHost::runScript(QString script)
{
    QPointer<ShellWebPage> page = m_page;
    if (!page)
        throw StateError("The web view is gone");
    // The waiter goes away when the script has run, or with the page: either ends the wait.
    auto* waiter = new QObject(page);
    auto ran = std::make_shared<bool>(false);
    QPointer<QObject> guard(waiter);
    page->runJavaScript(script, QWebEngineScript::MainWorld, [guard, ran](const QVariant&) {
        *ran = true;
        delete guard.data();
    });
    if (guard)
        co_await qCoro(waiter, &QObject::destroyed);
    if (!*ran)
        throw StateError("The web view went away before the script ran");
}

void WebViewHost::loadNow(const QString& url)
{
    kLog.debug(QStringLiteral("Loading ") + urlForLog(url));
    if (m_view)
        m_view->load(QUrl(url));
}

void WebViewHost::startPageLoadTimer()
{
    m_pageLoadTimer.stop();
    m_readyTimer.stop();
    m_pageLoadTimer.start();
}

void WebViewHost::loadSdk(const SdkEntry& entry, const QString& route, const QString& query)
{
    PageUrlInput input;
    input.sdkId = entry.id;
    input.folder = entry.folderName();
    input.mainFile = entry.mainFile;
    input.remoteCdnUrl = entry.remoteCdnUrl;
    input.devServer = AppVariant::instance().devServer(entry.id);
    input.sdkUrl = localServer().sdkUrl;
    const std::optional<QString> url = buildPageUrl(input, route, query);
    if (!url) {
        kLog.error(QStringLiteral("No URL for SDK ") + entry.id);
        m_shell.showError(ShellBoot::kRestartMessage);
        return;
    }
    m_readyReceived = false;
    m_pageLoaded = false;
    m_shell.pageStarting();
    if (!m_webViewCreated || !m_view) {
        m_pendingUrl = *url;
        return;
    }
    loadNow(*url);
    startPageLoadTimer();
}

void WebViewHost::onLoadingChanged(const QWebEngineLoadingInfo& info)
{
    const QString url = info.url().toString(QUrl::FullyEncoded);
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
        if (url != QLatin1String("about:blank") && m_shell.onScreen()) {
            m_pageLoadTimer.stop();
            m_readyTimer.stop();
            m_shell.showError(ShellBoot::kRestartMessage);
        }
        return;
    }
    if (info.status() != QWebEngineLoadingInfo::LoadSucceededStatus || url == QLatin1String("about:blank"))
        return;
    kLog.debug(QStringLiteral("Page loaded: ") + urlForLog(url));
    m_pageLoadTimer.stop();
    if (!m_pageLoaded && m_shell.onScreen()) {
        m_pageLoaded = true;
        if (!m_readyReceived) {
            m_readyTimer.stop();
            m_readyTimer.start();
        }
    }
}

void WebViewHost::onPageLoadTimeout()
{
    if (m_pageLoaded || m_readyReceived || !m_shell.onScreen())
        return;
    kLog.error(QStringLiteral("PAGE LOAD TIMED OUT after 60s (dev server down or network unreachable?)"));
    m_shell.showError(ShellBoot::kRestartMessage);
}

void WebViewHost::onReadyTimeout()
{
    if (m_readyReceived || !m_shell.onScreen())
        return;
    kLog.error(QStringLiteral("SDK TIMED OUT after 15s — no READY received (check the JS console output above for errors)"));
    m_shell.showError(ShellBoot::kRestartMessage);
}

void WebViewHost::onReady()
{
    m_pageLoadTimer.stop();
    m_readyTimer.stop();
    if (!m_shell.onScreen())
        return;
    m_readyReceived = true;
    m_shell.pageReady();
}

void WebViewHost::onSdkError(const QString& text) { kLog.error(QStringLiteral("SDK error"), text); }

void WebViewHost::onNavigate(const Json& map)
{
    std::optional<QString> route;
    std::optional<QString> sdkId;
    if (map.is_object()) {
        if (auto it = map.find("route"); it != map.end() && it->is_string())
            route = toQString(it->get<std::string>());
        if (auto it = map.find("sdkId"); it != map.end() && it->is_string())
            sdkId = toQString(it->get<std::string>());
    }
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

void WebViewHost::onClose()
{
    const std::optional<GlobalAppConfig> config = m_shell.config();
    if (config)
        if (const std::optional<SdkEntry> entry = config->defaultSdk())
            loadSdk(*entry);
}

void WebViewHost::reloadWithQuery(const std::optional<QString>& query)
{
    if (!m_shell.onScreen())
        return;
    const std::optional<GlobalAppConfig> config = m_shell.config();
    if (config)
        if (const std::optional<SdkEntry> entry = config->defaultSdk()) {
            loadSdk(*entry, QString(), query.value_or(QString()));
            return;
        }
    if (m_view)
        m_view->reload();
}

QCoro::Task<> WebViewHost::resolvePaymentRedirect(QString url)
{
    QPointer<WebViewHost> self(this);
    // A client for this redirect alone, ended with it: the callback's request gets the shell's
    // caps and deadline.
    AppDio client;
    const std::optional<QString> outcome = co_await handlePaymentRedirect(client, url);
    if (self)
        self->reloadWithQuery(outcome);
}

std::optional<QCoro::Task<std::optional<QString>>> WebViewHost::openPaymentScreen(PaymentScreenRequest request)
{
    if (!m_shell.onScreen() || !m_view || !m_view->window())
        return std::nullopt;
    if (!m_payments) {
        m_payments = std::make_unique<PaymentScreens>(m_view->window(), localServerCertificateCheck(), [this](const QUrl& url) {
            return m_handlerServices && m_handlerServices->urlLauncher.launch(url, UrlLauncher::Mode::externalApplication);
        });
        // Modal: the main view takes no input while a payment layer shows.
        connect(m_payments.get(), &PaymentScreens::activeChanged, this, [this](bool active) {
            if (!m_view)
                return;
            m_view->setEnabled(!active);
            if (!active)
                m_view->setFocus(Qt::OtherFocusReason);
        });
    }
    return m_payments->open(std::move(request));
}

void WebViewHost::setNavColor(const std::optional<QString>& text)
{
    const std::optional<QColor> colour = parseNavColor(text);
    if (!colour || colour == m_backgroundColor)
        return;
    m_backgroundColor = colour;
    m_shell.setBackgroundColor(*colour);
}

void WebViewHost::backRequested()
{
    if (!m_page)
        return;
    kLog.debug(QStringLiteral("Back button: notifying JS"));
    m_page->runJavaScript(QStringLiteral("if(window.__appNavBackPressed) window.__appNavBackPressed();"),
                          QWebEngineScript::MainWorld);
}

void WebViewHost::deliverAppLink(const QString& url)
{
    // Only a live page gets the event: one that has not sent READY yet reads the link with
    // GET_APP_LINK when it is ready for it.
    if (!m_bridge || !m_readyReceived)
        return;
    startDetached(pushAppLink(url));
}

QCoro::Task<> WebViewHost::pushAppLink(QString url)
{
    AppBridge* bridge = m_bridge;
    Json message = Json::object();
    message["action"] = std::string("APP_LINK_RECEIVED");
    message["payload"] = Json::object();
    message["payload"]["url"] = toStd(url);
    try {
        co_await bridge->pushToPage(std::move(message));
    } catch (...) {
        kLog.warn(QStringLiteral("APP_LINK_RECEIVED: ") + errorTextQ(std::current_exception()));
    }
}

bool WebViewHost::eventFilter(QObject* watched, QEvent* event)
{
    // The view's render widget (focus proxy) receives the input; it appears after the first load.
    if (m_view && watched == m_view && event->type() == QEvent::ChildAdded) {
        if (QWidget* proxy = m_view->focusProxy())
            proxy->installEventFilter(this);
    }
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent*>(event)->button() == Qt::BackButton) {
            if (event->type() == QEvent::MouseButtonPress)
                backRequested();
            return true;
        }
        break;
    case QEvent::ShortcutOverride:
    case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Left && key->modifiers() == Qt::AltModifier) {
            if (event->type() == QEvent::KeyPress)
                backRequested();
            event->accept();
            return true;
        }
        break;
    }
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace appshell

