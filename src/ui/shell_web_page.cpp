#include "ui/shell_web_page.h"

#include "app/page_rules.h"
#include "common/logger.h"
#include "payment/payment_redirect.h"

#include <QSslCertificate>
#include <QWebEngineView>

namespace appshell {

namespace {
const Logger kLog("AppShell");
}

ShellWebPage::ShellWebPage(QWebEngineProfile* profile, OriginCheck ownOrigin, QObject* parent)
    : QWebEnginePage(profile, parent), m_ownOrigin(std::move(ownOrigin))
{
    connect(this, &QWebEnginePage::featurePermissionRequested, this, &ShellWebPage::onPermission);
    connect(this, &QWebEnginePage::certificateError, this, &ShellWebPage::onCertificateError);
}

void ShellWebPage::onCertificateError(QWebEngineCertificateError error)
{
    // The local server's self-signed certificate is accepted for its own origin only; a
    // certificate left unaccepted here is refused by the browser.
    const QList<QSslCertificate> chain = error.certificateChain();
    if (m_certificateCheck && error.isOverridable() && !chain.isEmpty()
        && m_certificateCheck(error.url(), chain.first().toDer()))
        error.acceptCertificate();
}

bool ShellWebPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame)
{
    const QString text = url.toString(QUrl::FullyEncoded);
    if (isMainFrame && isPaymentRedirect(text)) {
        kLog.info(QStringLiteral("Intercepted payment redirect, handling in-app: ") + text);
        Q_EMIT paymentRedirect(text);
        return false;
    }
    return true;
}

void ShellWebPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int,
                                            const QString&)
{
    ConsoleLevel mapped = ConsoleLevel::info;
    if (level == WarningMessageLevel)
        mapped = ConsoleLevel::warning;
    else if (level == ErrorMessageLevel)
        mapped = ConsoleLevel::error;
    kLog.log(consoleLogLevel(mapped), QStringLiteral("SDK: ") + message);
}

QWebEnginePage* ShellWebPage::createWindow(WebWindowType)
{
    // Pages may open windows: each gets a plain browser window of its own on the same profile.
    auto* view = new QWebEngineView();
    view->setAttribute(Qt::WA_DeleteOnClose);
    auto* page = new QWebEnginePage(profile(), view);
    view->setPage(page);
    connect(page, &QWebEnginePage::windowCloseRequested, view, &QWidget::close);
    connect(page, &QWebEnginePage::titleChanged, view, &QWidget::setWindowTitle);
    view->resize(1000, 720);
    view->show();
    return page;
}

void ShellWebPage::onPermission(const QUrl& origin, Feature feature)
{
    const bool own = m_ownOrigin && m_ownOrigin(origin);
    setFeaturePermission(origin, feature, own ? PermissionGrantedByUser : PermissionDeniedByUser);
}

}  // namespace appshell
