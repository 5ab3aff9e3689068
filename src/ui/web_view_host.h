// The main web view: its creation and settings, the page URL of a bundle, the page-load and
// READY timers, load errors, the bridge handler "AppBridge" behind `window.shellHost`, back
// requests and the events the shell pushes into the page.
#pragma once

#include "bridge/handler_context.h"
#include "common/json.h"
#include "payment/payment_flow.h"
#include "services/global_app_config.h"
#include "ui/shell_host_scripts.h"

#include <QColor>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWebChannel;
class QWebEngineView;
class QWidget;
class QWebEngineLoadingInfo;

namespace appshell {

class AppBridge;
class HostChannel;
class PaymentScreens;
class ShellWebPage;

// What the host needs from the shell window.
class WebViewShell {
public:
    virtual ~WebViewShell() = default;
    virtual bool onScreen() const = 0;
    virtual void showError(const QString& message) = 0;
    // loadSdk's state update: not ready, fresh overlay, phase running.
    virtual void pageStarting() = 0;
    // `readyReceived` was set.
    virtual void pageReady() = 0;
    virtual void setBackgroundColor(const QColor& colour) = 0;
    virtual std::optional<GlobalAppConfig> config() const = 0;
};

class WebViewHost : public QObject {
    Q_OBJECT
public:
    static constexpr int kPageLoadMs = 60'000;
    static constexpr int kReadyMs = 15'000;

    // Where the local server is: "https://localhost:<port>/<secret>" and its bundle URLs, or
    // nullopt while it has no port; the certificate it presents (DER), which the main view
    // accepts for that origin only. Start-up wires the file server in.
    struct LocalServer {
        std::function<std::optional<QString>()> baseUrl;
        std::function<std::optional<QString>(const QString& folder, const QString& file)> sdkUrl;
        std::function<QByteArray()> certificateDer;
    };
    static void setLocalServer(LocalServer server);

    explicit WebViewHost(WebViewShell& shell, QObject* parent = nullptr);
    ~WebViewHost() override;

    // What the handlers of the bridges this host makes work with. Start-up sets it before the
    // first view is created (the Save As dialog it holds needs the window, so it cannot come with
    // the constructor); creating a view's bridge without it is a programming error.
    void setHandlerServices(HandlerServices services);

    // Creates the view as a child of `parent` (the browser environment must exist) and wires it.
    QWebEngineView* createView(QWidget* parent);
    // Removes the view (error phase); in-flight calls of its bridge still finish.
    void destroyView();
    QWebEngineView* view() const;

    // Boot start: forget the view, its controller and the pending URL.
    void resetForBoot();

    void loadSdk(const SdkEntry& entry, const QString& route = {}, const QString& query = {});
    void onReady();
    void onSdkError(const QString& text);
    void onNavigate(const Json& map);
    void onClose();
    void reloadWithQuery(const std::optional<QString>& query);
    void setNavColor(const std::optional<QString>& text);
    // A back request (Alt+Left, the mouse's back button).
    void backRequested();
    // An app link from the app-link listener: pushed as "APP_LINK_RECEIVED" while the page is
    // live (it has sent READY); otherwise it stays with the app-link service for GET_APP_LINK.
    void deliverAppLink(const QString& url);

    // OPEN_WEBVIEW: pushes a payment screen above the view; nullopt while the shell is not on
    // screen or has no view.
    std::optional<QCoro::Task<std::optional<QString>>> openPaymentScreen(PaymentScreenRequest request);
    // The payment stack, once a payment screen has been opened.
    PaymentScreens* paymentScreens() const { return m_payments.get(); }

    bool readyReceived() const { return m_readyReceived; }
    bool pageLoaded() const { return m_pageLoaded; }

    // The origins the shell serves its pages from, normalised: the local server and the app
    // variant's dev servers. Only their pages reach the bridge, get permissions and log.
    QStringList ownOrigins() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The view's initial load has ended: wire the bridge, load the pending URL.
    void onViewCreated();
    void loadNow(const QString& url);
    void startPageLoadTimer();
    void onLoadingChanged(const QWebEngineLoadingInfo& info);
    void onPageLoadTimeout();
    void onReadyTimeout();
    QCoro::Task<> resolvePaymentRedirect(QString url);
    QCoro::Task<> pushAppLink(QString url);
    QCoro::Task<> runScript(QString script);
    // True while the main frame's page is of an own origin: only then are calls accepted.
    bool mainFrameIsOwn() const;
    void openInBrowser(const QUrl& url);

    WebViewShell& m_shell;
    QPointer<QWebEngineView> m_view;
    QPointer<ShellWebPage> m_page;
    HostChannel* m_channel = nullptr;
    QWebChannel* m_webChannel = nullptr;
    std::optional<HandlerServices> m_handlerServices;
    // Every bridge this host made, with its context; the last one is the live view's. Bridges of
    // removed views stay alive: calls still in flight hold references to them and their contexts.
    struct OwnedBridge {
        std::unique_ptr<AppBridge> bridge;
        std::unique_ptr<HandlerContext> context;  // declared second: goes first
    };
    std::vector<OwnedBridge> m_bridges;
    AppBridge* m_bridge = nullptr;  // the live view's, owned by m_bridges
    bool m_webViewCreated = false;
    bool m_blankLoading = false;  // the view's initial about:blank load is under way
    std::optional<QString> m_pendingUrl;
    QTimer m_pageLoadTimer;
    QTimer m_readyTimer;
    bool m_readyReceived = false;
    bool m_pageLoaded = false;
    std::optional<QColor> m_backgroundColor;
    std::unique_ptr<PaymentScreens> m_payments;
    mutable QUrl m_gateUrl;  // the page URL mainFrameIsOwn() last decided on, and its answer
    mutable bool m_gateOpen = false;
};

}  // namespace appshell
