#include "ui/payment/payment_screens.h"

#include "common/logger.h"
#include "common/signal_wait.h"
#include "common/url_text.h"
#include "ui/payment/payment_page.h"
#include "ui/payment/payment_view.h"
#include "ui/payment/payment_widgets.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <algorithm>

namespace appshell {

namespace {
const Logger kLog("PaymentWebView");

QCoro::Task<Json> answerNull() { co_return Json(nullptr); }

// Completes once the flow has ended, with its outcome.
QCoro::Task<std::optional<QString>> outcomeOf(std::shared_ptr<PaymentFlowEnd> end)
{
    if (!end->done)
        co_await nextSignal(end.get(), &PaymentFlowEnd::ended);
    co_return end->outcome;
}

void dismiss(PaymentView* view)
{
    if (!view)
        return;
    view->hide();
    view->deleteLater();
}
}  // namespace

// One OPEN_WEBVIEW: the payment screen and the popups above it.
class PaymentFlow : public QObject {
public:
    PaymentFlow(PaymentScreens& owner, const PaymentScreenRequest& request)
        : QObject(&owner), m_owner(owner), m_end(std::make_shared<PaymentFlowEnd>()),
          m_outcomeOrigins(request.outcomeOrigins)
    {
        const QString title =
            request.title && !request.title->isEmpty() ? *request.title : QStringLiteral("Secure Payment");
        m_screen = makeView(PaymentView::Kind::screen, title);
        m_screen->channel()->setHandler(QStringLiteral("AppSDKWebBridge"), [this](Json args) {
            try {
                if (isGoBackCall(args) && !m_completed && !m_finished)
                    finish(std::nullopt);
            } catch (const std::exception& e) {
                kLog.warn(QStringLiteral("AppSDKWebBridge handling failed: ") + QString::fromStdString(e.what()));
            }
            return answerNull();
        });
        if (request.initScript)
            m_screen->addInitScript(*request.initScript);
        m_screen->load(QUrl(request.url));
    }

    ~PaymentFlow() override
    {
        // The stack went away with the flow still open: it ends without an outcome.
        if (!m_finished) {
            m_finished = true;
            for (auto it = m_popups.rbegin(); it != m_popups.rend(); ++it)
                dismiss(*it);
            dismiss(m_screen);
            end(std::nullopt);
        }
    }

    QCoro::Task<std::optional<QString>> outcome() { return outcomeOf(m_end); }
    PaymentView* top() const
    {
        for (auto it = m_popups.rbegin(); it != m_popups.rend(); ++it)
            if (*it)
                return *it;
        return m_screen;
    }
    bool finished() const { return m_finished; }

    // completePayment: the first outcome wins; the screen closes with it, popups first.
    void completePayment(const QString& outcome)
    {
        if (m_completed)
            return;
        m_completed = true;
        kLog.info(QStringLiteral("Payment flow complete → ") + outcome);
        if (!m_finished)
            finish(outcome);
    }

    // Pops the popups and the screen and answers the flow's task.
    void finish(std::optional<QString> outcome)
    {
        if (m_finished)
            return;
        m_finished = true;
        for (auto it = m_popups.rbegin(); it != m_popups.rend(); ++it)
            dismiss(*it);
        m_popups.clear();
        dismiss(m_screen);
        end(std::move(outcome));
        m_owner.flowEnded(this);
    }

private:
    void end(std::optional<QString> outcome)
    {
        m_end->done = true;
        m_end->outcome = std::move(outcome);
        Q_EMIT m_end->ended();
    }

    bool isMounted(const PaymentView* view) const
    {
        if (m_finished || !view)
            return false;
        return view == m_screen || std::find(m_popups.begin(), m_popups.end(), view) != m_popups.end();
    }

    PaymentView* makeView(PaymentView::Kind kind, const QString& title)
    {
        PaymentView::Hooks hooks;
        hooks.completed = [this] { return m_completed; };
        hooks.complete = [this](const QString& outcome) { completePayment(outcome); };
        hooks.openPopup = [this](PaymentView* opener) { return openPopup(opener); };
        hooks.close = [this](PaymentView* view) { close(view); };
        hooks.closeTop = [this] { close(top()); };
        hooks.openExternal = m_owner.m_openExternal;
        auto* view =
            new PaymentView(kind, title, m_owner.m_profile, m_outcomeOrigins, std::move(hooks), m_owner.m_container);
        // Set after construction: the view's own pointer is what the flow knows it by.
        QPointer<PaymentView> self(view);
        view->setMountedCheck([this, self] { return isMounted(self.data()); });
        view->setGeometry(m_owner.m_container->rect());
        view->show();
        view->raise();
        view->focusPage();
        return view;
    }

    QWebEnginePage* openPopup(PaymentView* opener)
    {
        if (m_popups.size() >= size_t(PaymentScreens::kMaxPopups)) {
            kLog.warn(QStringLiteral("Refused a new window: the payment screen already shows ")
                      + QString::number(PaymentScreens::kMaxPopups) + QStringLiteral(" windows"));
            return nullptr;
        }
        const int windowId = m_nextWindowId++;
        if (opener == m_screen)
            kLog.info(QStringLiteral("onCreateWindow → opening popup (windowId=") + QString::number(windowId)
                      + QStringLiteral(")"));
        PaymentView* popup = makeView(PaymentView::Kind::popup, QStringLiteral("Verify Payment"));
        m_popups.push_back(popup);
        // Messages go to the window that opened this one, and only while it still shows a page of
        // the origin it had when it opened it.
        QPointer<PaymentPage> target = opener->page();
        const QString targetOrigin = originOf(opener->page()->url().toString(QUrl::FullyEncoded));
        QPointer<PaymentPage> sender = popup->page();
        popup->channel()->setHandler(QStringLiteral("__qxWinRelay"), [target, targetOrigin, sender](Json args) {
            relay(target, targetOrigin, sender, args);
            return answerNull();
        });
        m_owner.restack();
        return popup->page();
    }

    static void relay(const QPointer<PaymentPage>& target, const QString& targetOrigin,
                      const QPointer<PaymentPage>& sender, const Json& args)
    {
        RelayMessage message;
        try {
            message = readRelayCall(args);
        } catch (const std::exception& e) {
            kLog.warn(QStringLiteral("cross-window relay failed: ") + QString::fromStdString(e.what()));
            return;
        }
        try {
            if (!target)
                return;  // the target has no web view any more
            if (originOf(target->url().toString(QUrl::FullyEncoded)) != targetOrigin)
                throw std::runtime_error("the window that opened this one has moved to another origin");
            // The receiver learns who sent the message from the browser, not from the message: the
            // origin of the sender's main frame as it is now.
            const QString from = sender ? originOf(sender->url().toString(QUrl::FullyEncoded)) : QString();
            if (from.isEmpty())
                throw std::runtime_error("the sending window has no origin");
            target->runJavaScript(relayDeliveryScript(message.data, from), QWebEngineScript::MainWorld);
        } catch (const std::exception& e) {
            kLog.warn(QStringLiteral("cross-window deliver failed: ") + QString::fromStdString(e.what()));
        }
    }

    // "Leave", goBack or a window close (for which `view` is the top layer): the screen ends the
    // flow; a popup goes with the popups it opened (they relay to it).
    void close(PaymentView* view)
    {
        if (!isMounted(view))
            return;
        if (view == m_screen) {
            finish(std::nullopt);
            return;
        }
        const auto it = std::find(m_popups.begin(), m_popups.end(), view);
        for (auto above = m_popups.end(); above != it;)
            dismiss(*--above);
        m_popups.erase(it, m_popups.end());
        m_owner.restack();
    }

    PaymentScreens& m_owner;
    QPointer<PaymentView> m_screen;
    std::vector<QPointer<PaymentView>> m_popups;  // bottom to top
    std::shared_ptr<PaymentFlowEnd> m_end;        // shared with the flow's task
    QStringList m_outcomeOrigins;                 // empty: any origin
    bool m_completed = false;
    bool m_finished = false;
    int m_nextWindowId = 1;
};

PaymentScreens::PaymentScreens(QWidget* window, QWebEngineProfile* profile, ExternalOpener openExternal,
                               QObject* parent)
    : QObject(parent), m_window(window), m_profile(profile), m_openExternal(std::move(openExternal))
{
    m_container = new QWidget(window);
    m_container->setObjectName(QStringLiteral("paymentStack"));
    m_container->hide();
    window->installEventFilter(this);
    qApp->installEventFilter(this);
}

PaymentScreens::~PaymentScreens()
{
    // Flows end (their tasks complete with nullopt) before the layers go.
    for (PaymentFlow* flow : std::vector<PaymentFlow*>(m_flows))
        delete flow;
    m_flows.clear();
    if (m_window)
        m_window->removeEventFilter(this);
    delete m_container.data();
}

QCoro::Task<std::optional<QString>> PaymentScreens::open(PaymentScreenRequest request)
{
    const bool wasActive = active();
    m_container->setGeometry(m_window->rect());
    m_container->show();
    m_container->raise();
    auto* flow = new PaymentFlow(*this, request);
    m_flows.push_back(flow);
    // The layer below gives up its input first, then the new top layer takes the focus.
    if (!wasActive)
        Q_EMIT activeChanged(true);
    restack();
    return flow->outcome();
}

void PaymentScreens::closeAll()
{
    for (PaymentFlow* flow : std::vector<PaymentFlow*>(m_flows))
        flow->finish(std::nullopt);
}

PaymentView* PaymentScreens::topView() const { return m_flows.empty() ? nullptr : m_flows.back()->top(); }

void PaymentScreens::flowEnded(PaymentFlow* flow)
{
    m_flows.erase(std::remove(m_flows.begin(), m_flows.end(), flow), m_flows.end());
    flow->deleteLater();
    restack();
    if (m_flows.empty()) {
        m_container->hide();
        Q_EMIT activeChanged(false);
    }
}

void PaymentScreens::restack()
{
    // The top layer takes the input.
    if (PaymentView* top = topView()) {
        top->raise();
        top->focusPage();
    }
}

bool PaymentScreens::eventFilter(QObject* watched, QEvent* event)
{
    // Back keys and the mouse's back button anywhere in the layers run the top layer's leave flow,
    // whichever of its widgets (the page's render widget changes with every renderer) has the
    // input; the leave dialog answers its own keys.
    if (active() && watched->isWidgetType()) {
        PaymentView* top = topView();
        const auto* widget = static_cast<QWidget*>(watched);
        // While the leave dialog shows, the layer's keys are the dialog's, wherever the input was,
        // and another back press does nothing (Escape answers the dialog).
        PaymentLeaveDialog* dialog = top && top->leaveDialogOpen() ? top->leaveDialog() : nullptr;
        if (dialog && m_container && m_container->isAncestorOf(widget)) {
            const bool inDialog = widget == dialog || dialog->isAncestorOf(widget);
            if (event->type() == QEvent::KeyPress && !inDialog
                && dialog->handleKey(static_cast<QKeyEvent*>(event)->key()))
                return true;
            const bool escape = (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride)
                                && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape;
            if (PaymentView::isBackEvent(event) && !escape) {
                event->accept();
                return true;
            }
        }
        if (top && !top->leaveDialogOpen() && m_container && m_container->isAncestorOf(widget)
            && PaymentView::isBackEvent(event)) {
            if (event->type() == QEvent::KeyPress || event->type() == QEvent::MouseButtonPress)
                top->requestLeave();
            event->accept();
            return true;
        }
    }
    if (watched == m_window && event->type() == QEvent::Resize && m_container) {
        m_container->setGeometry(m_window->rect());
        for (QWidget* layer : m_container->findChildren<PaymentView*>(Qt::FindDirectChildrenOnly))
            layer->setGeometry(m_container->rect());
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace appshell
