// The main web view's page: navigation policy (payment redirects), console capture, new
// windows and permissions.
#pragma once

#include <QWebEnginePage>
#include <functional>

namespace appshell {

class ShellWebPage : public QWebEnginePage {
    Q_OBJECT
public:
    // Whether a permission request from this origin is granted.
    using OriginCheck = std::function<bool(const QUrl& origin)>;

    ShellWebPage(QWebEngineProfile* profile, OriginCheck ownOrigin, QObject* parent = nullptr);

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

    OriginCheck m_ownOrigin;
};

}  // namespace appshell
