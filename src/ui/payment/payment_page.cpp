#include "ui/payment/payment_page.h"

#include "common/logger.h"
#include "common/url_text.h"
#include "payment/payment_flow.h"
#include "ui/request_guard.h"

#include <QPointer>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>

namespace appshell {

namespace {
const Logger kLog("PaymentWebView");
}

PaymentPage::PaymentPage(QWebEngineProfile* profile, QStringList outcomeOrigins, QObject* parent)
    : QWebEnginePage(profile, parent), m_outcomeOrigins(std::move(outcomeOrigins))
{
    QWebEngineSettings* s = settings();
    s->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
    // Checkouts open their bank's verification in a window, often without a click; which frame
    // may do so is decided in setOpener.
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);
    // The screen shows its own error panel.
    s->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    // A link of a scheme the browser does not know (upi:, intent://, ...) reaches
    // acceptNavigationRequest only when a user's click is behind it; the browser drops the
    // others without asking. acceptNavigationRequest never lets the browser hand one out itself.
    s->setUnknownUrlSchemePolicy(QWebEngineSettings::AllowUnknownUrlSchemesFromUserInteraction);
    // No certificate the browser does not trust is accepted here, the local server's included:
    // certificateError is left unanswered, which is the browser's refusal.
    connect(this, &QWebEnginePage::featurePermissionRequested, this, [this](const QUrl& origin, Feature feature) {
        setFeaturePermission(origin, feature, PermissionDeniedByUser);
    });
    connect(this, &QWebEnginePage::newWindowRequested, this, &PaymentPage::onNewWindow);
    m_guard = new RequestGuard(this, [this](QWebEngineUrlRequestInfo& info) { guardRequest(info); });
    setUrlRequestInterceptor(m_guard);
}

void PaymentPage::setOpener(const QString& openerOrigin, bool userInitiated)
{
    // The contents are new (adopted from the opener's request): an interceptor belongs to the
    // contents it was set on, so the guard is set on them again, before their first request.
    setUrlRequestInterceptor(m_guard);
    if (!userInitiated)
        m_openerOrigin = openerOrigin;
}

void PaymentPage::checkBlankOpener()
{
    if (!m_openerOrigin)
        return;
    // The first document of a window opened on no URL has the origin of the frame that opened
    // it; the shell's own script world reads it where the page cannot change what it says.
    QPointer<PaymentPage> self(this);
    runJavaScript(QStringLiteral("window.origin"), QWebEngineScript::ApplicationWorld, [self](const QVariant& origin) {
        if (!self || !self->m_openerOrigin || self->m_refused)
            return;
        if (originOf(origin.toString()) != *self->m_openerOrigin || self->m_openerOrigin->isEmpty())
            self->refuseOpener();
    });
}

void PaymentPage::refuseOpener()
{
    if (m_refused)
        return;
    m_refused = true;
    kLog.warn(QStringLiteral("Refused a window that a frame opened without a click"));
    Q_EMIT openedByAnotherFrame();
}

void PaymentPage::guardRequest(QWebEngineUrlRequestInfo& info)
{
    if (m_refused) {
        info.block(true);
        return;
    }
    if (!m_openerOrigin || info.resourceType() != QWebEngineUrlRequestInfo::ResourceTypeMainFrame)
        return;
    const QString opener = *std::exchange(m_openerOrigin, std::nullopt);
    const QString initiator = originOf(info.initiator().toString(QUrl::FullyEncoded));
    if (!opener.isEmpty() && initiator == opener)
        return;
    info.block(true);
    refuseOpener();
}

bool PaymentPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame)
{
    // Only the layer's own main frame ends a checkout: a frame's navigation never does.
    if (isMainFrame && paymentUrlKind(url, m_outcomeOrigins) == PaymentUrlKind::outcome) {
        Q_EMIT outcomeNavigation(url.toString(QUrl::FullyEncoded));
        return false;
    }
    switch (paymentSchemeVerdict(url, isMainFrame, type == NavigationTypeLinkClicked)) {
    case SchemeVerdict::allow: return true;
    case SchemeVerdict::intent: Q_EMIT intentNavigation(url.toString(QUrl::FullyEncoded)); return false;
    case SchemeVerdict::external: Q_EMIT externalNavigation(url); return false;
    case SchemeVerdict::cancel: break;
    }
    const QString scheme = url.scheme().toLower();
    kLog.info(QStringLiteral("Cancelled a navigation to a ") + (isSchemeName(scheme) ? scheme : QStringLiteral("?"))
              + QStringLiteral(": link") + (isMainFrame ? QString() : QStringLiteral(" of a frame")));
    return false;
}

QWebEnginePage* PaymentPage::createWindow(WebWindowType)
{
    // Asked before newWindowRequested, without the URL or whether a user clicked: the window is
    // made in onNewWindow, which has both.
    return nullptr;
}

void PaymentPage::onNewWindow(QWebEngineNewWindowRequest& request)
{
    const bool userInitiated = request.isUserInitiated();
    QWebEnginePage* made = m_windowFactory ? m_windowFactory(userInitiated) : nullptr;
    if (!made)
        return;
    request.openIn(made);
    auto* popup = qobject_cast<PaymentPage*>(made);
    if (!popup)
        return;
    // Who opened it is judged against this page's main frame as it is now.
    popup->setOpener(originOf(url().toString(QUrl::FullyEncoded)), userInitiated);
    const QString scheme = request.requestedUrl().scheme().toLower();
    if (!userInitiated && scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        popup->checkBlankOpener();
}

}  // namespace appshell
