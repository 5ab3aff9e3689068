// The life of the page in the main web view: which bundle page to load and when, the page-load
// and READY timers, load errors, READY itself, and the page's requests to go elsewhere
// (navigate, close, reload after a payment). Any failure ends in the shell's error view, whose
// "Try Again" boots again into a new view. So does the end of the page's renderer process (a
// crash, a kill, out of memory): the view is never reloaded on its own, so a renderer that keeps
// dying cannot put the shell into a loop.
#pragma once

#include "common/json.h"
#include "services/global_app_config.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <optional>

class QWebEngineLoadingInfo;
class QWebEngineView;

namespace appshell {

class AppVariant;
class ShellWebPage;
class WebViewShell;
struct LocalServer;

class PageLifecycle : public QObject {
    Q_OBJECT
public:
    static constexpr int kPageLoadMs = 60'000;
    static constexpr int kReadyMs = 15'000;

    // `viewCreated` runs when a followed view's first load (about:blank) has ended while the
    // shell is on screen, before the page asked for meanwhile loads: the bridge is wired there.
    PageLifecycle(WebViewShell& shell, const LocalServer& server, const AppVariant& variant,
                  std::function<void()> viewCreated, QObject* parent = nullptr);

    // Follows a new view: starts its about:blank load, which also starts its renderer early.
    void follow(QWebEngineView* view, ShellWebPage* page);
    // The view is being removed: its timers stop and a later load waits for the next view.
    void forgetView();
    // Boot start: forget the view's readiness and the pending URL.
    void resetForBoot();

    void loadSdk(const SdkEntry& entry, const QString& route = {}, const QString& query = {});
    void onReady();
    void onNavigate(const Json& map);
    void onClose();
    void reloadWithQuery(const std::optional<QString>& query);

    bool readyReceived() const { return m_readyReceived; }
    bool pageLoaded() const { return m_pageLoaded; }

Q_SIGNALS:
    // The followed page's renderer process has ended; emitted before the error view shows.
    void pageProcessEnded(const QString& reason);

private:
    void onRenderProcessTerminated(int status, int exitCode);
    void onLoadingChanged(const QWebEngineLoadingInfo& info);
    void onViewCreated();
    void loadNow(const QString& url);
    void startPageLoadTimer();
    void stopTimers();
    void onPageLoadTimeout();
    void onReadyTimeout();

    WebViewShell& m_shell;
    const LocalServer& m_server;
    const AppVariant& m_variant;
    std::function<void()> m_viewCreated;
    QPointer<QWebEngineView> m_view;
    QPointer<ShellWebPage> m_page;
    bool m_webViewCreated = false;
    bool m_blankLoading = false;  // the view's initial about:blank load is under way
    std::optional<QString> m_pendingUrl;
    QTimer m_pageLoadTimer;
    QTimer m_readyTimer;
    bool m_readyReceived = false;
    bool m_pageLoaded = false;
};

}  // namespace appshell
