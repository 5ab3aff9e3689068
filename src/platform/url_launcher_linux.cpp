#include "common/errors.h"
#include "common/logger.h"
#include "platform/child_process.h"
#include "platform/url_launcher.h"

namespace appshell {

namespace {
const Logger kLog("UrlLauncher");

class DesktopUrlLauncher final : public UrlLauncher {
public:
    explicit DesktopUrlLauncher(LaunchSchemes schemes) : UrlLauncher(std::move(schemes)) {}

protected:
    bool openUrl(const QUrl& url, Mode) override
    {
        // Only absolute URLs go to the desktop: a relative text such as "-x" would otherwise
        // reach xdg-open as one of its options.
        if (!url.isValid() || url.scheme().isEmpty())
            return false;
        // The desktop's opener, started as every child of the shell is (child_process.h): it may
        // start a browser that lives long after the shell.
        try {
            startDetachedChild(QStringLiteral("xdg-open"), {url.toString(QUrl::FullyEncoded)});
            return true;
        } catch (const AppError& e) {
            kLog.warn(QString::fromStdString(e.what()));
            return false;
        }
    }
};
}  // namespace

std::unique_ptr<UrlLauncher> UrlLauncher::create(LaunchSchemes schemes)
{
    return std::make_unique<DesktopUrlLauncher>(std::move(schemes));
}

}  // namespace appshell
