// Hands a URL to the desktop: the browser, the mail program, or the file manager for a folder.
#pragma once

#include <QUrl>

namespace appshell {

class UrlLauncher {
public:
    enum class Mode { platformDefault, inAppWebView, inAppBrowserView, externalApplication };

    virtual ~UrlLauncher() = default;
    // True when the desktop accepted the URL.
    virtual bool launch(const QUrl& url, Mode mode) = 0;

    // The process-wide launcher (the desktop's). Tests install a double with setInstance.
    static UrlLauncher& instance();
    static void setInstance(UrlLauncher* launcher);
};

}  // namespace appshell
