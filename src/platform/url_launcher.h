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

    // The desktop's launcher. The bridge handlers get theirs from their context, where tests put
    // a double.
    static UrlLauncher& instance();
};

}  // namespace appshell
