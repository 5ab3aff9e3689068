#include "ui/shell_web_page.h"

#include "app/page_rules.h"
#include "common/logger.h"
#include "common/url_text.h"
#include "ui/request_guard.h"

#include <QSslCertificate>
#include <QTimer>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>

namespace appshell {

namespace {
const Logger kLog("AppShell");

NavigationCause causeOf(QWebEnginePage::NavigationType type)
{
    switch (type) {
    case QWebEnginePage::NavigationTypeTyped: return NavigationCause::shell;
    case QWebEnginePage::NavigationTypeReload: return NavigationCause::reload;
    case QWebEnginePage::NavigationTypeBackForward: return NavigationCause::backForward;
    case QWebEnginePage::NavigationTypeLinkClicked: return NavigationCause::link;
    case QWebEnginePage::NavigationTypeFormSubmitted: return NavigationCause::formSubmit;
    case QWebEnginePage::NavigationTypeRedirect: return NavigationCause::redirect;
    case QWebEnginePage::NavigationTypeOther: break;
    }
    return NavigationCause::other;
}

bool isWebUrl(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("https") || scheme == QLatin1String("http");
}
}  // namespace

ShellWebPage::ShellWebPage(QWebEngineProfile* profile, OwnOrigins ownOrigins, QObject* parent)
    : QWebEnginePage(profile, parent), m_ownOrigins(std::move(ownOrigins))
{
    setUrlRequestInterceptor(new RequestGuard(this, [this](QWebEngineUrlRequestInfo& info) { guardNavigation(info); }));
    connect(this, &QWebEnginePage::featurePermissionRequested, this, &ShellWebPage::onPermission);
    connect(this, &QWebEnginePage::newWindowRequested, this, &ShellWebPage::onNewWindow);
    connect(this, &QWebEnginePage::fullScreenRequested, this, [this](QWebEngineFullScreenRequest request) {
        if (isOwn(request.origin()))
            request.accept();
        else
            request.reject();
    });
    connect(this, &QWebEnginePage::certificateError, this, &ShellWebPage::onCertificateError);
}

void decideCertificateError(QWebEngineCertificateError& error, const ShellWebPage::CertificateCheck& check)
{
    // The local server's self-signed certificate is accepted for its own origin only; a
    // certificate left unaccepted here is refused by the browser.
    const QList<QSslCertificate> chain = error.certificateChain();
    if (check && error.isOverridable() && !chain.isEmpty() && check(error.url(), chain.first().toDer()))
        error.acceptCertificate();
}

void ShellWebPage::onCertificateError(QWebEngineCertificateError error)
{
    decideCertificateError(error, m_certificateCheck);
}

bool ShellWebPage::isOwn(const QUrl& url) const
{
    return m_ownOrigins && isOwnOrigin(url.toString(QUrl::FullyEncoded), m_ownOrigins());
}

bool ShellWebPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame)
{
    // Frames may show any web page; they reach the shell only through the origin checks, and
    // nothing they ask for leaves for the desktop.
    if (!isMainFrame) {
        if (frameMayNavigate(url))
            return true;
        kLog.warn(QStringLiteral("Refused a frame's navigation to a ")
                  + (isSchemeName(url.scheme().toLower()) ? url.scheme().toLower() : QStringLiteral("?"))
                  + QStringLiteral(": URL"));
        return false;
    }
    const QString text = url.toString(QUrl::FullyEncoded);
    const NavigationCause cause = causeOf(type);
    const NavigationVerdict verdict = mainFrameNavigation(text, cause, m_ownOrigins ? m_ownOrigins() : QStringList());
    // A page's own navigation may have been started by a frame of another origin, which only the
    // request tells: the shell acts on it there.
    const bool byPage =
        cause == NavigationCause::link || cause == NavigationCause::formSubmit || cause == NavigationCause::other;
    if (byPage && isWebUrl(url)
        && (verdict == NavigationVerdict::paymentRedirect || verdict == NavigationVerdict::openInBrowser)) {
        m_deferred = Deferred {url.adjusted(QUrl::RemoveFragment), verdict};
        return true;
    }
    switch (verdict) {
    case NavigationVerdict::allow: return true;
    case NavigationVerdict::paymentRedirect:
        // Its query carries the order and may carry a gateway's tokens: not for the log.
        kLog.info(QStringLiteral("Intercepted payment redirect, handling in-app: ") + urlForLog(text));
        Q_EMIT paymentRedirect(text);
        return false;
    case NavigationVerdict::openInBrowser:
    case NavigationVerdict::refuse: break;
    }
    kLog.warn(QStringLiteral("Refused a main-frame navigation away from the app: ") + url.scheme() + QStringLiteral(" ")
              + originOf(text));
    return false;
}

void ShellWebPage::guardNavigation(QWebEngineUrlRequestInfo& info)
{
    const QUrl url = info.requestUrl();
    if (isStrayLoopbackHttps(url, m_ownOrigins ? m_ownOrigins() : QStringList())) {
        kLog.warn(QStringLiteral("Refused an https load of this machine on a port that is not the shell's: ")
                  + originOf(url.toString(QUrl::FullyEncoded)));
        info.block(true);
        return;
    }
    if (info.resourceType() != QWebEngineUrlRequestInfo::ResourceTypeMainFrame)
        return;
    std::optional<NavigationVerdict> deferred;
    if (m_deferred && m_deferred->url == url.adjusted(QUrl::RemoveFragment))
        deferred = m_deferred->verdict;
    m_deferred.reset();
    // The shell's own loads (and their redirects) have no initiator.
    const QUrl initiator = info.initiator();
    if (initiator.isEmpty())
        return;
    const QString text = url.toString(QUrl::FullyEncoded);
    m_blocked = url;
    info.block(true);
    if (!isOwn(initiator)) {
        kLog.warn(QStringLiteral("Refused a main-frame navigation started by another origin: ")
                  + originOf(initiator.toString(QUrl::FullyEncoded)));
    } else if (deferred == NavigationVerdict::paymentRedirect) {
        kLog.info(QStringLiteral("Intercepted payment redirect, handling in-app: ") + urlForLog(text));
        Q_EMIT paymentRedirect(text);
    } else if (deferred == NavigationVerdict::openInBrowser) {
        kLog.info(QStringLiteral("Link to another origin, opening it in the browser: ") + originOf(text));
        Q_EMIT openInBrowser(url);
    } else if (isOwn(url)) {
        m_blocked.clear();
        info.block(false);
    } else {
        kLog.warn(QStringLiteral("Refused a main-frame navigation away from the app: ") + url.scheme()
                  + QStringLiteral(" ") + originOf(text));
    }
}

bool ShellWebPage::takeBlocked(const QUrl& url)
{
    if (m_blocked.isEmpty() || m_blocked != url)
        return false;
    m_blocked.clear();
    return true;
}

void ShellWebPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int,
                                            const QString& source)
{
    if (!m_ownOrigins || !keepConsoleLine(url().toString(QUrl::FullyEncoded), source, m_ownOrigins()))
        return;
    ConsoleLevel mapped = ConsoleLevel::info;
    if (level == WarningMessageLevel)
        mapped = ConsoleLevel::warning;
    else if (level == ErrorMessageLevel)
        mapped = ConsoleLevel::error;
    kLog.log(consoleLogLevel(mapped), QStringLiteral("SDK: ") + message);
}

// The window a click asked for, held only until its first request names the document that opened
// it: a click in an own page sends the URL to the desktop's browser, a click in a frame of
// another origin opens nothing. The request is blocked either way; the probe then goes.
class ShellWebPage::WindowProbe final : public QWebEnginePage {
public:
    WindowProbe(ShellWebPage* owner, QUrl url)
        : QWebEnginePage(owner->profile(), owner), m_owner(owner), m_url(url), m_interceptor(new Interceptor(this))
    {
        settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
        // A window whose request never comes (the opener went away first) goes anyway.
        QTimer::singleShot(10'000, this, &QObject::deleteLater);
    }
    // Once the window's contents are the probe's: an interceptor belongs to the contents it was
    // set on, so it is set after they were adopted, before their first request.
    void watch() { setUrlRequestInterceptor(m_interceptor); }

private:
    class Interceptor final : public QWebEngineUrlRequestInterceptor {
    public:
        explicit Interceptor(WindowProbe* probe) : QWebEngineUrlRequestInterceptor(probe), m_probe(probe) {}
        void interceptRequest(QWebEngineUrlRequestInfo& info) override
        {
            info.block(true);
            m_probe->judge(info);
        }

    private:
        WindowProbe* m_probe;
    };

    void judge(const QWebEngineUrlRequestInfo& info)
    {
        if (m_judged)
            return;
        m_judged = true;
        const QUrl initiator = info.initiator();
        const QString where = originOf(m_url.toString(QUrl::FullyEncoded));
        if (m_owner->isOwn(initiator)
            && info.requestUrl().adjusted(QUrl::RemoveFragment) == m_url.adjusted(QUrl::RemoveFragment)) {
            kLog.info(QStringLiteral("New window for another origin, opening it in the browser: ") + where);
            Q_EMIT m_owner->openInBrowser(m_url);
        } else {
            kLog.warn(QStringLiteral("Refused a new window that a frame of another origin asked for: ") + where);
        }
        deleteLater();
    }

    ShellWebPage* m_owner;
    QUrl m_url;
    Interceptor* m_interceptor;
    bool m_judged = false;
};

void ShellWebPage::onNewWindow(QWebEngineNewWindowRequest& request)
{
    // No window of the shell's own: a popup would share the profile without the shell's rules.
    // What a user asked to open elsewhere goes to the desktop's browser.
    const QUrl url = request.requestedUrl();
    if (request.isUserInitiated() && isWebUrl(url) && !isOwn(url)) {
        // Which frame clicked is learnt from the window's first request, in a probe.
        auto* probe = new WindowProbe(this, url);
        request.openIn(probe);
        probe->watch();
        return;
    }
    kLog.warn(QStringLiteral("Refused a new window")
              + (request.isUserInitiated() ? QString() : QStringLiteral(" without a click")) + QStringLiteral(": ")
              + url.scheme() + QStringLiteral(" ") + originOf(url.toString(QUrl::FullyEncoded)));
}

QWebEnginePage* ShellWebPage::createWindow(WebWindowType)
{
    // Asked before onNewWindow, without the URL or whether a user clicked: no window here;
    // onNewWindow decides with both.
    return nullptr;
}

void ShellWebPage::onPermission(const QUrl& origin, Feature feature)
{
    bool listed = false;
    switch (feature) {
    case MediaAudioCapture:
    case MediaVideoCapture:
    case MediaAudioVideoCapture:
    case Notifications: listed = true; break;
    default: break;
    }
    setFeaturePermission(origin, feature, listed && isOwn(origin) ? PermissionGrantedByUser : PermissionDeniedByUser);
}

}  // namespace appshell
