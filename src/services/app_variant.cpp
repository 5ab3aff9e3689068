/*
 * Loads the packaged variant file into a fixed project id and an ordered list of development
 * servers, which devServer searches and isDevMode tests for emptiness. load only builds the path
 * under the assets folder and hands it to loadFrom, which logs the resulting mode after every
 * attempt, whether it failed or not.
 */
#include "services/app_variant.h"

#include "common/errors.h"
#include "common/file_util.h"
#include "common/json.h"
#include "common/logger.h"
#include "common/settings.h"

#include <QDir>

namespace appshell {

namespace {
const Logger logger("AppVariant");
}

std::optional<QString> AppVariant::devServer(const QString& sdkId) const
{
    // Linear scan in list order; nullopt when no entry has that id.
    for (const auto& [id, url] : m_devServers)
        if (id == sdkId)
            return url;
    return std::nullopt;
}

void AppVariant::load() { loadFrom(QDir(settings::assetsDir()).filePath(QStringLiteral("app_variant.json"))); }

void AppVariant::loadFrom(const QString& path)
{
    try {
        const auto doc = parseJson(readFile(path));
        if (!doc || !doc->is_object())
            throw FormatError("app_variant.json is not a JSON object");
        const auto fixed = optString(*doc, "fixedProjectId");
        m_fixedProjectId = fixed ? std::optional<QString>(toQString(*fixed)) : std::nullopt;
        const auto servers = doc->find("devServers");
        if (servers != doc->end() && servers->is_object()) {
            // The document keeps the file's order of keys.
            DevServers list;
            for (auto it = servers->begin(); it != servers->end(); ++it) {
                if (!it->is_string())
                    throw TypeError("devServers values must be strings");
                list.append({toQString(it.key()), toQString(it->get<std::string>())});
            }
            // Assigned only after every value has passed the string check, so a bad value leaves
            // the previous list in place.
            m_devServers = list;
        }
    } catch (...) {
        // Any failure, an unreadable file included, drops the project id; the server list is not
        // touched here.
        m_fixedProjectId.reset();
    }
    if (isDevMode())
        logger.info(QStringLiteral("DEV MODE — %1 servers").arg(m_devServers.size()));
    else
        logger.info(QStringLiteral("Production mode"));
}

}  // namespace appshell
