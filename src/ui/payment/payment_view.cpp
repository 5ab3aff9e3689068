#include "ui/payment/payment_view.h"

#include "common/logger.h"
#include "common/url_text.h"
#include "payment/payment_redirect.h"
#include "ui/payment/payment_page.h"
#include "ui/payment/payment_widgets.h"
#include "ui/shell_host_scripts.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QWebEngineLoadingInfo>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

namespace appshell {

namespace {
const Logger kLog("PaymentWebView");

// net::ERR_ABORTED: a navigation the browser itself gave up (a cancelled request, a 204, a
// download): nothing the user needs to see.
constexpr int kAbortedError = -3;
}  // namespace

PaymentView::PaymentView(Kind kind, const QString& title, QWebEngineProfile* profile, QStringList outcomeOrigins,
                         Hooks hooks, QWidget* parent)
    : QWidget(parent), m_kind(kind), m_hooks(std::move(hooks)), m_state(kind == Kind::popup)
{
    setObjectName(kind == Kind::screen ? QStringLiteral("paymentScreen") : QStringLiteral("paymentPopup"));
    setAttribute(Qt::WA_StyledBackground);
    setFocusPolicy(Qt::StrongFocus);
    m_appBar = new PaymentAppBar(title, this);
    m_progress = new PaymentProgressLine(this);
    m_body = new QWidget(this);
    m_body->installEventFilter(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_appBar);
    layout->addWidget(m_progress);
    layout->addWidget(m_body, 1);

    m_view = new QWebEngineView(m_body);
    m_view->setContextMenuPolicy(Qt::NoContextMenu);
    m_page = new PaymentPage(profile, std::move(outcomeOrigins), m_view);
    m_view->installEventFilter(this);
    m_view->setPage(m_page);
    watchFocusProxy();
    m_loading = new PaymentLoadingPanel(kind == Kind::screen ? QStringLiteral("Loading secure payment…")
                                                             : QStringLiteral("Verifying with your bank…"),
                                        m_body);
    m_error = new PaymentErrorPanel(m_body);
    connect(m_error, &PaymentErrorPanel::retryRequested, this, &PaymentView::retry);
    connect(m_appBar, &PaymentAppBar::leaveRequested, this, &PaymentView::requestLeave);

    // The gateway's pages are third-party: their window.shellHost reaches this channel only, with
    // only the handlers the flow sets on it. Their frames get nothing (no own origins).
    m_channel = new HostChannel(m_page);
    m_channel->setCallGate([] { return true; });
    attachShellHost(m_page, m_channel);

    connect(m_page, &QWebEnginePage::loadingChanged, this, &PaymentView::onLoadingChanged);
    // The gateway's renderer ended (a crash, a kill, out of memory): the layer's error panel, whose
    // "Try again" loads the page again on a new process. The flow's call waits on, as it does for
    // a page that failed to load, until the user leaves or an outcome arrives.
    connect(m_page, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int exitCode) {
                if (!mounted())
                    return;
                kLog.error(QStringLiteral("Payment page's renderer process ended (status ")
                           + QString::number(int(status)) + QStringLiteral(", exit code ") + QString::number(exitCode)
                           + QStringLiteral(")"));
                m_state.mainFrameError(false);
                render();
            });
    connect(m_page, &QWebEnginePage::loadProgress, this, [this](int percent) {
        if (!mounted())
            return;
        m_state.progressChanged(percent);
        render();
    });
    connect(m_page, &PaymentPage::outcomeNavigation, this, [this](const QString& url) { onOutcomeUrl(url, false); });
    connect(m_page, &PaymentPage::intentNavigation, this, [this](const QString& url) {
        if (m_hooks.openExternal)
            openIntentUrl(url, m_hooks.openExternal);
    });
    connect(m_page, &PaymentPage::externalNavigation, this, [this](const QUrl& url) {
        if (m_hooks.openExternal && !m_hooks.openExternal(url))
            kLog.warn(QStringLiteral("The desktop did not take a link of the payment page (scheme ")
                      + url.scheme().toLower() + QStringLiteral(")"));
    });
    connect(m_page, &QWebEnginePage::windowCloseRequested, this, [this] {
        if (mounted())
            m_hooks.closeTop();
    });
    // Queued: the browser may be inside a call of this page when it reports.
    connect(
        m_page, &PaymentPage::openedByAnotherFrame, this,
        [this] {
            if (mounted())
                m_hooks.close(this);
        },
        Qt::QueuedConnection);
    // The app bar says where the page is, as the browser knows it.
    connect(m_page, &QWebEnginePage::urlChanged, this, &PaymentView::updateLocation);
    m_page->setWindowFactory([this](bool) -> QWebEnginePage* {
        if (!mounted() || !m_hooks.openPopup)
            return nullptr;
        return m_hooks.openPopup(this);
    });
    render();
}

PaymentView::~PaymentView() = default;

void PaymentView::addInitScript(const QString& source)
{
    QWebEngineScript script;
    script.setName(QStringLiteral("paymentInitScript"));
    script.setSourceCode(source);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    m_page->scripts().insert(script);
}

void PaymentView::load(const QUrl& url)
{
    m_lastUrl = url;
    m_view->load(url);
}

void PaymentView::focusPage()
{
    // Until its first page has rendered the view has no widget that takes keys: the layer takes
    // them meanwhile, so that back keys work on a page that never loads.
    if (m_view && m_view->focusProxy())
        m_view->setFocus(Qt::OtherFocusReason);
    else
        setFocus(Qt::OtherFocusReason);
}

void PaymentView::onOutcomeUrl(const QString& url, bool loadStart)
{
    if (!mounted())
        return;
    QString line = QStringLiteral("Detected payment outcome URL");
    if (m_kind == Kind::popup)
        line += loadStart ? QStringLiteral(" (popup onLoadStart)") : QStringLiteral(" (popup)");
    else if (loadStart)
        line += QStringLiteral(" (onLoadStart)");
    kLog.info(line + QStringLiteral(": ") + urlForLog(url));
    m_hooks.complete(buildPaymentOutcome(url));
}

void PaymentView::onLoadingChanged(const QWebEngineLoadingInfo& info)
{
    const QString url = info.url().toString(QUrl::FullyEncoded);
    // Qt reports the main frame's loads only: a frame's URL never ends the checkout.
    const PaymentUrlKind kind = paymentUrlKind(info.url(), m_page->outcomeOrigins());
    switch (info.status()) {
    case QWebEngineLoadingInfo::LoadStartedStatus:
        if (kind == PaymentUrlKind::outcome) {
            onOutcomeUrl(url, true);
            return;
        }
        if (!mounted())
            return;
        m_lastUrl = info.url();
        m_state.loadStarted();
        break;
    case QWebEngineLoadingInfo::LoadSucceededStatus:
        if (kind == PaymentUrlKind::callback) {
            if (!mounted())
                return;
            kLog.info((m_kind == Kind::popup ? QStringLiteral("Popup landed on payment callback → unverified: ")
                                             : QStringLiteral("Landed on payment callback w/o redirect → unverified: "))
                      + urlForLog(url));
            m_hooks.complete(QStringLiteral("qx_pay_status=unverified"));
            return;
        }
        if (!mounted())
            return;
        m_state.loadStopped();
        break;
    case QWebEngineLoadingInfo::LoadStoppedStatus:
    case QWebEngineLoadingInfo::LoadFailedStatus: {
        if (!mounted())
            return;
        // Qt reports the main frame's failures only.
        const bool cancelled =
            info.status() == QWebEngineLoadingInfo::LoadStoppedStatus || info.errorCode() == kAbortedError;
        const QString detail = info.errorString() + QStringLiteral(" (") + QString::number(int(info.errorDomain()))
                               + QStringLiteral("/") + QString::number(info.errorCode()) + QStringLiteral(") url=")
                               + urlForLog(url);
        if (cancelled)
            kLog.debug(QStringLiteral("Payment page load aborted: ") + detail);
        else
            kLog.warn(QStringLiteral("Payment page failed to load: ") + detail);
        m_state.mainFrameError(cancelled);
        break;
    }
    }
    updateLocation();
    render();
}

void PaymentView::updateLocation()
{
    const QUrl url = m_page->url();
    // A certificate the browser does not trust is never accepted in these pages, so an https
    // page that has not failed to load was checked; anything else is not secure.
    const bool secure = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 && !m_state.hasError();
    QString where = originOf(url.toString(QUrl::FullyEncoded));
    if (where.isEmpty())
        where = url.isEmpty() ? QString() : url.scheme().toLower() + QStringLiteral(":");
    m_appBar->setLocation(where, secure);
}

void PaymentView::retry()
{
    if (!mounted())
        return;
    m_state.retry();
    render();
    if (m_lastUrl.isValid())
        m_page->load(m_lastUrl);
    else
        m_page->triggerAction(QWebEnginePage::Reload);
}

void PaymentView::requestLeave()
{
    if (!mounted() || m_leaveDialogOpen)
        return;
    if (m_kind == Kind::screen && m_hooks.completed && m_hooks.completed())
        return;
    m_leaveDialogOpen = true;
    kLog.info(QStringLiteral("Leave dialog shown (")
              + (m_kind == Kind::screen ? QStringLiteral("payment screen)") : QStringLiteral("popup)")));
    auto* dialog = new PaymentLeaveDialog(this);
    m_leaveDialog = dialog;
    dialog->setGeometry(rect());
    dialog->show();
    dialog->raise();
    dialog->setFocus(Qt::OtherFocusReason);
    connect(dialog, &PaymentLeaveDialog::answered, this, [this](bool leave) {
        m_leaveDialogOpen = false;
        kLog.info(leave ? QStringLiteral("Leave dialog: leave") : QStringLiteral("Leave dialog: stay"));
        if (leave && mounted())
            m_hooks.close(this);
        else
            focusPage();
    });
}

void PaymentView::render()
{
    m_progress->setValue(m_state.progress());
    m_loading->setVisible(m_state.showsLoadingPanel());
    m_error->setVisible(m_state.hasError());
    m_loading->raise();
    m_error->raise();
}

void PaymentView::layoutBody()
{
    const QRect area = m_body->rect();
    m_view->setGeometry(area);
    m_loading->setGeometry(area);
    m_error->setGeometry(area);
}

void PaymentView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    for (QWidget* dialog : findChildren<PaymentLeaveDialog*>(Qt::FindDirectChildrenOnly))
        dialog->setGeometry(rect());
}

void PaymentView::watchFocusProxy()
{
    QWidget* proxy = m_view->focusProxy();
    if (!proxy || proxy == m_focusProxy)
        return;
    m_focusProxy = proxy;
    proxy->installEventFilter(this);
    if (hasFocus())
        proxy->setFocus(Qt::OtherFocusReason);
}

bool PaymentView::isBackEvent(const QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease: return static_cast<const QMouseEvent*>(event)->button() == Qt::BackButton;
    case QEvent::ShortcutOverride:
    case QEvent::KeyPress: {
        const auto* key = static_cast<const QKeyEvent*>(event);
        return (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier)
               || (key->key() == Qt::Key_Left && key->modifiers() == Qt::AltModifier);
    }
    default: return false;
    }
}

bool PaymentView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_body && event->type() == QEvent::Resize) {
        layoutBody();
        return false;
    }
    // The view's render widget (focus proxy) receives the input; it appears after the first load.
    if (watched == m_view && event->type() == QEvent::ChildAdded)
        watchFocusProxy();
    if (isBackEvent(event)) {
        if (event->type() == QEvent::KeyPress || event->type() == QEvent::MouseButtonPress)
            requestLeave();
        event->accept();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void PaymentView::keyPressEvent(QKeyEvent* event)
{
    if (isBackEvent(event)) {
        requestLeave();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace appshell
