// The main web view, put together: the view and its page (main_view.h), the page's life from
// load to READY (PageLifecycle), its bridge behind `window.shellHost` (BridgeKeeper), and what
// the host itself does for the page: who counts as the shell's own origins, payment screens and
// redirects, app links, the navigation colour and back requests.
#pragma once

#include "bridge/handler_context.h"
#include "payment/payment_flow.h"
#include "ui/bridge_keeper.h"
#include "ui/page_lifecycle.h"
#include "ui/web_view_shell.h"

#include <QColor>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <memory>
#include <optional>

class QWebEngineView;
class QWidget;

namespace appshell {

class AppBridge;
class AppVariant;
class BrowserDownloads;
class BrowserEnvironment;
class PaymentScreens;
class ShellWebPage;
struct LocalServer;

class WebViewHost : public QObject {
    Q_OBJECT
public:
    // What the host works with, from whoever builds it; each must outlive the host.
    struct Collaborators {
        BrowserEnvironment& browser;     // the profile every view of the shell uses
        const LocalServer& localServer;  // the bundles' URLs and the certificate rule
        const AppVariant& variant;       // its dev servers are own origins too
    };

    WebViewHost(WebViewShell& shell, Collaborators collaborators, QObject* parent = nullptr);
    ~WebViewHost() override;

    // What the handlers of the bridges this host makes work with. Start-up sets it before the
    // first view is created (the Save As dialog it holds needs the window, so it cannot come with
    // the constructor); creating a view's bridge without it is a programming error.
    void setHandlerServices(HandlerServices services);

    // Creates the view as a child of `parent` (the browser environment must exist) and wires it.
    QWebEngineView* createView(QWidget* parent);
    // Removes the view (error phase). Its bridge is retired: in-flight calls still finish, then
    // it is freed.
    void destroyView();
    QWebEngineView* view() const;
    // The live view's bridge; nullptr until the view's first load has ended.
    AppBridge* bridge() const { return m_bridges.live(); }

    // Boot start: forget the view's readiness and the pending URL.
    void resetForBoot() { m_lifecycle.resetForBoot(); }
    void loadSdk(const SdkEntry& entry) { m_lifecycle.loadSdk(entry); }
    bool readyReceived() const { return m_lifecycle.readyReceived(); }
    bool pageLoaded() const { return m_lifecycle.pageLoaded(); }

    // A back request (Alt+Left, the mouse's back button).
    void backRequested();
    // An app link from the app-link listener: pushed as "APP_LINK_RECEIVED" whenever the view
    // has its bridge; it also stays with the app-link service for GET_APP_LINK.
    void deliverAppLink(const QString& url);

    // OPEN_WEBVIEW: pushes a payment screen above the view; nullopt while the shell is not on
    // screen or has no view.
    std::optional<QCoro::Task<std::optional<QString>>> openPaymentScreen(PaymentScreenRequest request);
    // The payment stack, once a payment screen has been opened.
    PaymentScreens* paymentScreens() const { return m_payments.get(); }
    // The browser's downloads of the profile this host's views use; made with the first view.
    BrowserDownloads* downloads() const { return m_downloads.get(); }
    // The payment layers' profile's downloads; made with the first payment layer.
    BrowserDownloads* paymentDownloads() const { return m_paymentDownloads.get(); }

    // The origins the shell serves its pages from, normalised: the local server and the app
    // variant's dev servers. Only their pages reach the bridge, get permissions and log.
    QStringList ownOrigins() const;

private:
    // The view's first load has ended: its bridge is made.
    void wireBridge();
    void setNavColor(const std::optional<QString>& text);
    QCoro::Task<> resolvePaymentRedirect(QString url);
    QCoro::Task<> pushAppLink(QPointer<AppBridge> bridge, QString url);
    // True while the main frame's page is of an own origin: only then are calls accepted.
    bool mainFrameIsOwn() const;
    void openInBrowser(const QUrl& url);

    WebViewShell& m_shell;
    Collaborators m_collaborators;
    std::optional<HandlerServices> m_handlerServices;
    PageLifecycle m_lifecycle;
    QPointer<QWebEngineView> m_view;
    QPointer<ShellWebPage> m_page;
    std::optional<QColor> m_backgroundColor;
    std::unique_ptr<PaymentScreens> m_payments;
    std::unique_ptr<BrowserDownloads> m_downloads;
    std::unique_ptr<BrowserDownloads> m_paymentDownloads;
    mutable QUrl m_gateUrl;  // the page URL mainFrameIsOwn() last decided on, and its answer
    mutable bool m_gateOpen = false;
    // Declared last, so destroyed first: the bridge is retired while what its callbacks reach
    // is still here.
    BridgeKeeper m_bridges;
};

}  // namespace appshell
