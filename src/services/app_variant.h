// The packaged app variant: whether this build is tied to one project, and which development
// servers replace published web bundles.
#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <optional>

namespace appshell {

class AppVariant {
public:
    // Reads "<assets>/app_variant.json"; never fails (a bad file gives production mode without
    // a fixed project).
    void load();
    void loadFrom(const QString& path);

    // Development server URL by SDK id, in the order of the file: the first one is the one shown.
    using DevServers = QList<QPair<QString, QString>>;

    std::optional<QString> fixedProjectId() const { return m_fixedProjectId; }
    DevServers devServers() const { return m_devServers; }
    std::optional<QString> devServer(const QString& sdkId) const;
    bool isDevMode() const { return !m_devServers.isEmpty(); }

private:
    std::optional<QString> m_fixedProjectId;
    DevServers m_devServers;
};

}  // namespace appshell
