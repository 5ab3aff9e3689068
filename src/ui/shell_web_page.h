// The main web view's page: navigation policy (payment redirects), console capture, new
// windows and permissions.
#pragma once

#include <QWebEngineCertificateError>
#include <QWebEnginePage>
#include <functional>

namespace appshell {

class ShellWebPage : public QWebEnginePage {
    Q_OBJECT
public:
    // Whether a permission request from this origin is granted.
    using OriginCheck = std::function<bool(const QUrl& origin)>;

    // Whether a certificate the browser does not trust may be accepted for a load of that URL,
    // given the presented certificate (DER).
    using CertificateCheck = std::function<bool(const QUrl& url, const QByteArray& presentedDer)>;

    ShellWebPage(QWebEngineProfile* profile, OriginCheck ownOrigin, QObject* parent = nullptr);
    void setCertificateCheck(CertificateCheck check) { m_certificateCheck = std::move(check); }

Q_SIGNALS:
    // A payment redirect in the main frame was cancelled; the host resolves it.
    void paymentRedirect(const QString& url);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                  const QString& source) override;
    QWebEnginePage* createWindow(WebWindowType type) override;

private:
    void onPermission(const QUrl& origin, Feature feature);
    void onCertificateError(QWebEngineCertificateError error);

    OriginCheck m_ownOrigin;
    CertificateCheck m_certificateCheck;
};

}  // namespace appshell
