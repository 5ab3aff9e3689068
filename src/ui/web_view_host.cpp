#include "ui/web_view_host.h"

#include "app/page_rules.h"
#include "bridge/app_bridge.h"
#include "common/errors.h"
#include "common/logger.h"
#include "common/settings.h"
#include "common/url_text.h"
#include "diagnostics/task.h"
#include "platform/url_launcher.h"
#include "server/stream_sessions.h"
#include "services/app_dio.h"
#include "services/app_variant.h"
#include "services/payment_callback.h"
#include "ui/browser_downloads.h"
#include "ui/browser_environment.h"
#include "ui/local_server.h"
#include "ui/main_view.h"
#include "ui/payment/payment_screens.h"
#include "ui/shell_web_page.h"

#include <QWebEngineScript>
#include <QWebEngineView>

namespace appshell {

namespace {
const Logger kLog("AppShell");
}  // namespace

WebViewHost::WebViewHost(WebViewShell& shell, Collaborators collaborators, QObject* parent)
    : QObject(parent), m_shell(shell), m_collaborators(collaborators),
      m_lifecycle(shell, collaborators.localServer, collaborators.variant, [this] { wireBridge(); })
{
    // Calls in flight on a page whose process ended would never be answered: they end now.
    connect(&m_lifecycle, &PageLifecycle::pageProcessEnded, this,
            [this](const QString& reason) { m_bridges.pageProcessEnded(toStd(reason)); });
}

WebViewHost::~WebViewHost() = default;

void WebViewHost::setHandlerServices(HandlerServices services) { m_handlerServices.emplace(std::move(services)); }

QWebEngineView* WebViewHost::view() const { return m_view.data(); }

QStringList WebViewHost::ownOrigins() const
{
    // Nothing from the configuration document: it is not signed, so an origin it names is not
    // vouched for by anything the shell holds.
    QStringList origins;
    if (const std::optional<QString> base = m_collaborators.localServer.base())
        origins << originOf(*base);
    for (const auto& [id, url] : m_collaborators.variant.devServers())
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

QWebEngineView* WebViewHost::createView(QWidget* parent)
{
    QWebEngineProfile* profile = m_collaborators.browser.profile();
    if (!profile)
        return nullptr;
    destroyView();
    // The profile's downloads, shown in this window.
    if (!m_downloads && parent)
        m_downloads = std::make_unique<BrowserDownloads>(profile, parent->window(), [this](const QUrl& file) {
            return m_handlerServices && m_handlerServices->urlLauncher.openSavedFile(file.toLocalFile());
        });
    const MainView made = makeMainView(
        profile, parent, [this] { return ownOrigins(); }, m_collaborators.localServer.certificateCheck());
    m_view = made.view;
    m_page = made.page;
    m_bridges.attach(
        made.page, [this] { return mainFrameIsOwn(); }, [this] { return ownOrigins(); });
    connect(made.page, &ShellWebPage::paymentRedirect, this,
            [this](const QString& url) { startDetached(resolvePaymentRedirect(url)); });
    connect(made.page, &ShellWebPage::openInBrowser, this, &WebViewHost::openInBrowser);
    new BackInput(made.view, [this] { backRequested(); });
    m_lifecycle.follow(made.view, made.page);
    return made.view;
}

void WebViewHost::wireBridge()
{
    if (!m_handlerServices)
        throw StateError("WebViewHost: setHandlerServices() must be called before the view is created");
    AppBridge::Callbacks callbacks;
    callbacks.onReady = [this] { m_lifecycle.onReady(); };
    callbacks.onSdkError = [](std::string text) { kLog.error(QStringLiteral("SDK error"), toQString(text)); };
    callbacks.onNavigate = [this](Json map) { m_lifecycle.onNavigate(map); };
    callbacks.onClose = [this](std::optional<std::string>) { m_lifecycle.onClose(); };
    callbacks.onNavColor = [this](std::optional<std::string> colour) {
        setNavColor(colour ? std::optional<QString>(toQString(*colour)) : std::nullopt);
    };
    callbacks.openPaymentScreen = [this](PaymentScreenRequest request) {
        return openPaymentScreen(std::move(request));
    };
    m_bridges.makeBridge(*m_handlerServices, std::move(callbacks));
}

void WebViewHost::destroyView()
{
    // Keys of encrypted media live as long as the view that opened their sessions.
    if (m_handlerServices)
        m_handlerServices->streams.disposeAll();
    m_lifecycle.forgetView();
    // The page that opened a payment screen is gone: its screens end without an outcome.
    if (m_payments)
        m_payments->closeAll();
    m_bridges.retire();
    if (m_view) {
        m_view->hide();
        m_view->deleteLater();
    }
    m_view = nullptr;
    m_page = nullptr;
}

QCoro::Task<> WebViewHost::resolvePaymentRedirect(QString url)
{
    QPointer<WebViewHost> self(this);
    // A client for this redirect alone, ended with it: the callback's request gets the shell's
    // caps and deadline.
    AppDio client;
    const std::optional<QString> outcome = co_await handlePaymentRedirect(client, url);
    if (self)
        self->m_lifecycle.reloadWithQuery(outcome);
}

std::optional<QCoro::Task<std::optional<QString>>> WebViewHost::openPaymentScreen(PaymentScreenRequest request)
{
    if (!m_shell.onScreen() || !m_view || !m_view->window())
        return std::nullopt;
    QWebEngineProfile* paymentProfile = m_collaborators.browser.paymentProfile();
    if (!paymentProfile)
        return std::nullopt;
    if (!m_payments) {
        // Through the launcher's gate, and never to the application's own schemes.
        ExternalOpener launch = [this](const QUrl& url) {
            return m_handlerServices
                   && m_handlerServices->urlLauncher.launch(url, UrlLauncher::Mode::externalApplication);
        };
        // A gateway's downloads (a receipt) land in the download folder like the page's own.
        m_paymentDownloads =
            std::make_unique<BrowserDownloads>(paymentProfile, m_view->window(), [this](const QUrl& file) {
                return m_handlerServices && m_handlerServices->urlLauncher.openSavedFile(file.toLocalFile());
            });
        m_payments = std::make_unique<PaymentScreens>(
            m_view->window(), paymentProfile,
            gatewayOpener(std::move(launch), m_handlerServices ? m_handlerServices->appUrlSchemes : QStringList()));
        // Modal: the main view takes no input while a payment layer shows.
        connect(m_payments.get(), &PaymentScreens::activeChanged, this, [this](bool active) {
            if (!m_view)
                return;
            m_view->setEnabled(!active);
            if (!active)
                m_view->setFocus(Qt::OtherFocusReason);
        });
    }
    // The build's list when the page names no origins that may end the checkout.
    if (request.outcomeOrigins.isEmpty())
        for (const QString& origin : settings::paymentOutcomeOrigins())
            if (const QString normalised = originOf(origin); !normalised.isEmpty())
                request.outcomeOrigins << normalised;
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
    // Every page with a bridge gets the event, READY or not; before the view's bridge exists the
    // link stays with the app-link service, where GET_APP_LINK reads it either way.
    AppBridge* bridge = m_bridges.live();
    if (!bridge)
        return;
    startDetached(pushAppLink(QPointer<AppBridge>(bridge), url));
}

QCoro::Task<> WebViewHost::pushAppLink(QPointer<AppBridge> bridge, QString url)
{
    Json message = Json::object();
    message["action"] = std::string("APP_LINK_RECEIVED");
    message["payload"] = Json::object();
    message["payload"]["url"] = toStd(url);
    try {
        if (!bridge)
            throw StateError("The web view is gone");
        co_await bridge->pushToPage(std::move(message));
    } catch (...) {
        kLog.warn(QStringLiteral("APP_LINK_RECEIVED: ") + errorTextQ(std::current_exception()));
    }
}

}  // namespace appshell
