// The main web view's page: navigation policy (own origins, payment redirects, external links),
// console capture, new windows and permissions.
#pragma once

#include "app/page_rules.h"

#include <QStringList>
#include <QWebEngineCertificateError>
#include <QWebEnginePage>
#include <functional>
#include <optional>

class QWebEngineNewWindowRequest;
class QWebEngineUrlRequestInfo;

namespace appshell {

class ShellWebPage : public QWebEnginePage {
    Q_OBJECT
public:
    // The shell's own origins, normalised; asked at each decision (the local server's port comes
    // after the page is made).
    using OwnOrigins = std::function<QStringList()>;

    // Whether a certificate the browser does not trust may be accepted for a load of that URL,
    // given the presented certificate (DER).
    using CertificateCheck = std::function<bool(const QUrl& url, const QByteArray& presentedDer)>;

    ShellWebPage(QWebEngineProfile* profile, OwnOrigins ownOrigins, QObject* parent = nullptr);
    void setCertificateCheck(CertificateCheck check) { m_certificateCheck = std::move(check); }

    bool isOwn(const QUrl& url) const;
    // True once for the URL of a main-frame navigation that guardNavigation blocked: the browser
    // reports it as a failed load, which is no fault of the page.
    bool takeBlocked(const QUrl& url);

Q_SIGNALS:
    // A payment redirect in the main frame was cancelled; the host resolves it.
    void paymentRedirect(const QString& url);
    // An http(s) URL of another origin that the user followed or an own page opened as a window:
    // it belongs in the desktop's browser, not in the shell.
    void openInBrowser(const QUrl& url);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                  const QString& source) override;
    QWebEnginePage* createWindow(WebWindowType type) override;

private:
    class WindowProbe;
    // The second look at a main-frame navigation, at its request, where the browser names the
    // document that started it: one started by another origin is blocked wherever it goes, and
    // the main frame leaves the own origins only by the shell's own loads. A payment redirect or
    // a link to another origin waits for this look (`m_deferred`) before the shell acts on it.
    void guardNavigation(QWebEngineUrlRequestInfo& info);
    void onNewWindow(QWebEngineNewWindowRequest& request);
    void onPermission(const QUrl& origin, Feature feature);
    void onCertificateError(QWebEngineCertificateError error);

    CertificateCheck m_certificateCheck;
    OwnOrigins m_ownOrigins;
    QUrl m_blocked;
    struct Deferred {
        QUrl url;  // without its fragment, as the request has it
        NavigationVerdict verdict;
    };
    std::optional<Deferred> m_deferred;
};

// What every page of the shell does with a certificate the browser does not trust: accepted
// only when `check` says so (the local server's own certificate, for its own origin); any other
// stays refused by the browser.
void decideCertificateError(QWebEngineCertificateError& error, const ShellWebPage::CertificateCheck& check);

}  // namespace appshell
