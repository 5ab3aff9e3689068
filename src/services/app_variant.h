// The packaged app variant: whether this build is tied to one project, and which development
// servers replace published web bundles.
#pragma once

#include <QMap>
#include <QString>
#include <optional>

namespace appshell {

class AppVariant {
public:
    static AppVariant& instance();

    // Reads "<assets>/app_variant.json"; never fails (a bad file gives production mode without
    // a fixed project).
    void load();
    void loadFrom(const QString& path);

    std::optional<QString> fixedProjectId() const { return m_fixedProjectId; }
    QMap<QString, QString> devServers() const { return m_devServers; }
    std::optional<QString> devServer(const QString& sdkId) const;
    bool isDevMode() const { return !m_devServers.isEmpty(); }

private:
    std::optional<QString> m_fixedProjectId;
    QMap<QString, QString> m_devServers;
};

}  // namespace appshell
