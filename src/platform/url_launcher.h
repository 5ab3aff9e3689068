// Hands a URL to the desktop: the browser, the mail program, a payment app, or the file manager
// for a folder of the shell's own.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <memory>
#include <optional>

namespace appshell {

// The schemes the desktop may be handed besides the web, mail and phone ones.
struct LaunchSchemes {
    QStringList app;      // the application's own (its desktop entry registers them)
    QStringList payment;  // payment apps a checkout hands over to (build setting, "upi" by default)
};

class UrlLauncher {
public:
    enum class Mode { platformDefault, inAppWebView, inAppBrowserView, externalApplication };

    explicit UrlLauncher(LaunchSchemes schemes = {});
    virtual ~UrlLauncher() = default;
    UrlLauncher(const UrlLauncher&) = delete;
    UrlLauncher& operator=(const UrlLauncher&) = delete;

    // The one door to the desktop for URLs that came from a page: true when the URL passed the
    // gate (admit) and the desktop accepted it. Everything that opens a URL outside the shell
    // (LAUNCH_URL, intent:// links, links and windows the views send out) comes through here.
    bool launch(const QUrl& url, Mode mode);
    // Shows a folder of the shell's own (an absolute path the shell made, never a page's text)
    // in the file manager. With openSavedFile, the only ways a file: URL reaches the desktop.
    bool showFolder(const QString& path);
    // Opens a file the shell itself saved (a finished download: an absolute path the shell chose)
    // with the desktop's program for its type, as a browser's "Open" does.
    bool openSavedFile(const QString& path);

    // The gate: the URL as the desktop would get it (scheme in lower case, set with
    // QUrl::setScheme), or nullopt. Only http, https, mailto, tel, the application's own schemes
    // and the payment apps' schemes pass; file:, javascript:, data:, smb:, ... never do.
    std::optional<QUrl> admit(const QUrl& url) const;
    bool isAppScheme(const QString& scheme) const;
    const QStringList& allowedSchemes() const { return m_allowed; }

    // The desktop's launcher with the given schemes. The composition root makes one; the bridge
    // handlers get it from their context, where tests put a double.
    static std::unique_ptr<UrlLauncher> create(LaunchSchemes schemes = {});

protected:
    // The desktop's side, reached only with what the gate let through.
    virtual bool openUrl(const QUrl& url, Mode mode) = 0;

private:
    QStringList m_appSchemes;
    QStringList m_allowed;
};

}  // namespace appshell
