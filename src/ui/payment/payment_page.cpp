#include "ui/payment/payment_page.h"

#include "common/logger.h"
#include "common/url_text.h"
#include "payment/payment_flow.h"

#include <QWebEngineSettings>

namespace appshell {

namespace {
const Logger kLog("PaymentWebView");
}

PaymentPage::PaymentPage(QWebEngineProfile* profile, ShellWebPage::CertificateCheck certificateCheck, QObject* parent)
    : QWebEnginePage(profile, parent), m_certificateCheck(std::move(certificateCheck))
{
    QWebEngineSettings* s = settings();
    s->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
    // Checkouts open their bank's verification in a window, often without a click.
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);
    // The screen shows its own error panel.
    s->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    // Every link of an unknown scheme (mailto:, intent://, ...) comes to acceptNavigationRequest,
    // which cancels it or opens the intent; without this the browser drops those not clicked
    // without asking, and hands clicked ones to the desktop itself when accepted.
    s->setUnknownUrlSchemePolicy(QWebEngineSettings::AllowAllUnknownUrlSchemes);
    connect(this, &QWebEnginePage::certificateError, this,
            [this](QWebEngineCertificateError error) { decideCertificateError(error, m_certificateCheck); });
    connect(this, &QWebEnginePage::featurePermissionRequested, this, [this](const QUrl& origin, Feature feature) {
        setFeaturePermission(origin, feature, PermissionDeniedByUser);
    });
}

bool PaymentPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame)
{
    const QString text = url.toString(QUrl::FullyEncoded);
    if (isMainFrame && isPaymentOutcomeUrl(text)) {
        Q_EMIT outcomeNavigation(text);
        return false;
    }
    switch (paymentSchemeVerdict(url)) {
    case SchemeVerdict::allow: return true;
    case SchemeVerdict::intent: Q_EMIT intentNavigation(text); return false;
    case SchemeVerdict::cancel: break;
    }
    kLog.info(QStringLiteral("Cancelled a navigation to a ") + url.scheme().toLower() + QStringLiteral(": link"));
    return false;
}

QWebEnginePage* PaymentPage::createWindow(WebWindowType) { return m_windowFactory ? m_windowFactory() : nullptr; }

}  // namespace appshell
