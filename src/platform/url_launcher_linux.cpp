#include "platform/url_launcher.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QProcess>

namespace appshell {

namespace {
class DesktopUrlLauncher final : public UrlLauncher {
public:
    bool launch(const QUrl& url, Mode) override
    {
        // Only absolute URLs go to the desktop: a relative text such as "-x" would otherwise
        // reach xdg-open as one of its options.
        if (!url.isValid() || url.scheme().isEmpty())
            return false;
        // QDesktopServices needs a GUI application; the headless tools fall back to xdg-open.
        if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
            return QDesktopServices::openUrl(url);
        return QProcess::startDetached(QStringLiteral("xdg-open"), {url.toString(QUrl::FullyEncoded)});
    }
};
}  // namespace

UrlLauncher& UrlLauncher::instance()
{
    static DesktopUrlLauncher launcher;
    return launcher;
}

}  // namespace appshell
