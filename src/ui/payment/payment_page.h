// The page of the payment screen or of one of its popups: a third-party checkout. It follows the
// payment rules (outcome URLs of its main frame, schemes only on a click in its main frame),
// opens windows only through its owner and only as the rules allow, keeps the browser's
// certificate validation with no exception, grants no permission and logs nothing the page
// writes.
#pragma once

#include <QStringList>
#include <QUrl>
#include <QWebEnginePage>
#include <functional>
#include <optional>

class QWebEngineNewWindowRequest;
class QWebEngineUrlRequestInfo;

namespace appshell {

class RequestGuard;

class PaymentPage : public QWebEnginePage {
    Q_OBJECT
public:
    // Makes the page for a window the page asked to open; nullptr refuses it. `userInitiated`:
    // the browser saw a user's click behind the request.
    using WindowFactory = std::function<QWebEnginePage*(bool userInitiated)>;

    // `outcomeOrigins`: the origins whose URLs may end the checkout; empty: any.
    PaymentPage(QWebEngineProfile* profile, QStringList outcomeOrigins, QObject* parent = nullptr);
    void setWindowFactory(WindowFactory factory) { m_windowFactory = std::move(factory); }

    // For a popup: the origin of the main frame of the layer that opened it, and whether a click
    // was behind it. A popup nobody clicked for must have been opened by that main frame: the
    // first navigation of its main frame must come from that origin (the browser names the
    // document that started it), and a window opened on no URL must hold a document of that
    // origin. Otherwise the popup asks to be closed (openedByAnotherFrame) and loads nothing.
    void setOpener(const QString& openerOrigin, bool userInitiated);
    // Checks a popup opened on no web URL, once it exists: see setOpener.
    void checkBlankOpener();
    const QStringList& outcomeOrigins() const { return m_outcomeOrigins; }

Q_SIGNALS:
    // A main-frame navigation to an outcome URL; it has been cancelled.
    void outcomeNavigation(const QString& url);
    // An intent:// navigation a user clicked in the main frame; it has been cancelled.
    void intentNavigation(const QString& url);
    // A link of another scheme a user clicked in the main frame; it has been cancelled.
    void externalNavigation(const QUrl& url);
    // A popup that a frame other than its opener's main frame opened without a click.
    void openedByAnotherFrame();

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}

private:
    void guardRequest(QWebEngineUrlRequestInfo& info);
    void onNewWindow(QWebEngineNewWindowRequest& request);
    void refuseOpener();

    QStringList m_outcomeOrigins;
    WindowFactory m_windowFactory;
    RequestGuard* m_guard = nullptr;
    // Set for a popup until its first main-frame navigation has been judged.
    std::optional<QString> m_openerOrigin;
    bool m_refused = false;
};

}  // namespace appshell
