// Hands a URL to the desktop: the browser, the mail program, or the file manager for a folder.
#pragma once

#include <QUrl>
#include <memory>

namespace appshell {

class UrlLauncher {
public:
    enum class Mode { platformDefault, inAppWebView, inAppBrowserView, externalApplication };

    virtual ~UrlLauncher() = default;
    // True when the desktop accepted the URL.
    virtual bool launch(const QUrl& url, Mode mode) = 0;

    // The desktop's launcher. The composition root makes one; the bridge handlers get it from
    // their context, where tests put a double.
    static std::unique_ptr<UrlLauncher> create();
};

}  // namespace appshell
