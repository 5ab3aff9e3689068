#include "platform/url_launcher.h"

#include "common/logger.h"
#include "common/url_text.h"

#include <QDir>
#include <QFileInfo>

namespace appshell {

namespace {
const Logger kLog("UrlLauncher");

QStringList schemeNames(const QStringList& given)
{
    QStringList out;
    for (const QString& scheme : given) {
        const QString lower = scheme.trimmed().toLower();
        // A setting that is no scheme name (a typo, "file:") would widen nothing: it is dropped.
        if (isSchemeName(lower) && !out.contains(lower))
            out << lower;
    }
    return out;
}

// Schemes that reach local files, run script or stand for something inside a browser: never
// handed out, whatever a setting lists.
bool isNeverScheme(const QString& scheme)
{
    static const QStringList kNever = {
        QStringLiteral("file"),   QStringLiteral("javascript"), QStringLiteral("data"),
        QStringLiteral("blob"),   QStringLiteral("about"),      QStringLiteral("filesystem"),
        QStringLiteral("intent"), QStringLiteral("vbscript"),   QStringLiteral("view-source"),
    };
    return kNever.contains(scheme);
}
}  // namespace

UrlLauncher::UrlLauncher(LaunchSchemes schemes) : m_appSchemes(schemeNames(schemes.app))
{
    m_allowed = {QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("mailto"), QStringLiteral("tel")};
    for (const QString& scheme : m_appSchemes + schemeNames(schemes.payment))
        if (!m_allowed.contains(scheme) && !isNeverScheme(scheme))
            m_allowed << scheme;
}

bool UrlLauncher::isAppScheme(const QString& scheme) const { return m_appSchemes.contains(scheme.toLower()); }

std::optional<QUrl> UrlLauncher::admit(const QUrl& url) const
{
    if (!url.isValid() || url.isRelative())
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (!isSchemeName(scheme) || !m_allowed.contains(scheme))
        return std::nullopt;
    QUrl out = url;
    out.setScheme(scheme);
    // The web without a host is no place (https:/x, http:relative).
    if ((scheme == QLatin1String("http") || scheme == QLatin1String("https")) && out.host().isEmpty())
        return std::nullopt;
    if (!out.isValid())
        return std::nullopt;
    return out;
}

bool UrlLauncher::launch(const QUrl& url, Mode mode)
{
    const std::optional<QUrl> admitted = admit(url);
    if (!admitted) {
        // The scheme only: the rest of a refused URL is the page's text.
        const QString scheme = url.scheme().toLower();
        kLog.warn(QStringLiteral("Refused to hand a URL to the desktop: scheme '")
                  + (isSchemeName(scheme) ? scheme : QStringLiteral("(not a scheme name)")) + QStringLiteral("'"));
        return false;
    }
    return openUrl(*admitted, mode);
}

bool UrlLauncher::showFolder(const QString& path)
{
    const QFileInfo info(path);
    if (!info.isAbsolute() || !info.isDir())
        return false;
    return openUrl(QUrl::fromLocalFile(QDir::cleanPath(info.absoluteFilePath())), Mode::externalApplication);
}

bool UrlLauncher::openSavedFile(const QString& path)
{
    const QFileInfo info(path);
    if (!info.isAbsolute() || !info.isFile())
        return false;
    return openUrl(QUrl::fromLocalFile(QDir::cleanPath(info.absoluteFilePath())), Mode::externalApplication);
}

}  // namespace appshell
