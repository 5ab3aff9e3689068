// The page of the payment screen or of one of its popups: a third-party checkout. It follows the
// payment rules (outcome URLs, schemes), opens windows only through its owner, keeps the
// browser's certificate validation, grants no permission and logs nothing the page writes.
#pragma once

#include "ui/shell_web_page.h"

#include <QWebEnginePage>
#include <functional>

namespace appshell {

class PaymentPage : public QWebEnginePage {
    Q_OBJECT
public:
    // Makes the page for a window the page asked to open; nullptr refuses it.
    using WindowFactory = std::function<QWebEnginePage*()>;

    PaymentPage(QWebEngineProfile* profile, ShellWebPage::CertificateCheck certificateCheck, QObject* parent = nullptr);
    void setWindowFactory(WindowFactory factory) { m_windowFactory = std::move(factory); }

Q_SIGNALS:
    // A main-frame navigation to an outcome URL; it has been cancelled.
    void outcomeNavigation(const QString& url);
    // An intent:// navigation; it has been cancelled.
    void intentNavigation(const QString& url);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}

private:
    ShellWebPage::CertificateCheck m_certificateCheck;
    WindowFactory m_windowFactory;
};

}  // namespace appshell
