// One layer of the payment stack: the payment screen or a popup. The app bar and progress line
// above the gateway's page, the loading and error panels over it, the leave dialog, and what the
// page's loads, navigations and windows mean for the checkout. What the layer cannot decide
// alone (completing the payment, opening a popup, closing) goes through its hooks to the flow
// that owns it.
#pragma once

#include "app/host_channel.h"
#include "payment/payment_flow.h"
#include "ui/payment/payment_widgets.h"

#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QWidget>
#include <functional>

class QWebEngineLoadingInfo;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;

namespace appshell {

class PaymentAppBar;
class PaymentErrorPanel;
class PaymentLoadingPanel;
class PaymentPage;
class PaymentProgressLine;

class PaymentView : public QWidget {
    Q_OBJECT
public:
    enum class Kind { screen, popup };

    struct Hooks {
        // Whether the layer is still on the stack: nothing changes once it is not.
        std::function<bool()> mounted;
        // Whether the flow has recorded an outcome (the screen's back does nothing then).
        std::function<bool()> completed;
        // completePayment of the payment screen.
        std::function<void(const QString& outcome)> complete;
        // A page for a window this layer's page opens, on a new popup above; nullptr refuses.
        std::function<QWebEnginePage*(PaymentView* opener)> openPopup;
        // Takes this layer off the stack without an outcome (leave, goBack).
        std::function<void(PaymentView* view)> close;
        // A page closed its window: the top layer of the stack comes off, whichever layer's page
        // asked (a popup above the asking page goes first; the screen only when it is the top).
        std::function<void()> closeTop;
        // Hands a URL to an external application.
        ExternalOpener openExternal;
    };

    // `outcomeOrigins`: the origins whose URLs may end the checkout; empty: any.
    PaymentView(Kind kind, const QString& title, QWebEngineProfile* profile, QStringList outcomeOrigins, Hooks hooks,
                QWidget* parent);
    ~PaymentView() override;

    // The flow's answer to "is this layer still on the stack?", given once the view exists.
    void setMountedCheck(std::function<bool()> check) { m_hooks.mounted = std::move(check); }

    Kind kind() const { return m_kind; }
    PaymentPage* page() const { return m_page; }
    QWebEngineView* webView() const { return m_view; }
    // The channel behind this page's `window.shellHost`; only the handlers set here answer.
    HostChannel* channel() const { return m_channel; }
    const PaymentLoadState& loadState() const { return m_state; }
    bool leaveDialogOpen() const { return m_leaveDialogOpen; }
    // The leave dialog while it shows.
    PaymentLeaveDialog* leaveDialog() const { return m_leaveDialog; }

    // Runs `source` at document creation in the main frame of every page, in the page's world.
    void addInitScript(const QString& source);
    void load(const QUrl& url);
    // The leave flow: asks, and closes this layer on "Leave".
    void requestLeave();
    void focusPage();

    // Escape, Alt+Left, and the mouse's back button: they run the leave flow of the top layer.
    static bool isBackEvent(const QEvent* event);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool mounted() const { return m_hooks.mounted && m_hooks.mounted(); }
    void onLoadingChanged(const QWebEngineLoadingInfo& info);
    void onOutcomeUrl(const QString& url, bool loadStart);
    void updateLocation();
    void retry();
    void render();
    void layoutBody();

    // The widget of the view that takes the input changes with the renderer: each one is watched.
    void watchFocusProxy();

    Kind m_kind;
    Hooks m_hooks;
    PaymentLoadState m_state;
    bool m_leaveDialogOpen = false;
    QUrl m_lastUrl;
    PaymentAppBar* m_appBar = nullptr;
    PaymentProgressLine* m_progress = nullptr;
    QWidget* m_body = nullptr;
    QWebEngineView* m_view = nullptr;
    PaymentPage* m_page = nullptr;
    HostChannel* m_channel = nullptr;
    PaymentLoadingPanel* m_loading = nullptr;
    PaymentErrorPanel* m_error = nullptr;
    QPointer<QWidget> m_focusProxy;
    QPointer<PaymentLeaveDialog> m_leaveDialog;
};

}  // namespace appshell
