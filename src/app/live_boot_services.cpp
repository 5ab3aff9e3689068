#include "app/live_boot_services.h"

#include "app/app_variant.h"

#include <QSysInfo>

namespace appshell {

// The configuration service and the SDK manager are not part of this build yet: the boot
// reports the configuration as unavailable and shows its error view.
BootServices::ConfigState LiveBootServices::configState() const { return ConfigState::error; }

std::optional<GlobalAppConfig> LiveBootServices::config() const { return std::nullopt; }

std::optional<QString> LiveBootServices::configError() const
{
    return QStringLiteral("The configuration service is not part of this build.");
}

QCoro::Task<> LiveBootServices::waitWhileLoading(std::chrono::milliseconds) { co_return; }

QCoro::Task<> LiveBootServices::initConfig() { co_return; }

QCoro::Task<bool> LiveBootServices::ensureSdk(SdkEntry) { co_return false; }

void LiveBootServices::prefetchAllSdks(std::vector<SdkEntry>) {}

QList<QPair<QString, QString>> LiveBootServices::devServers() const
{
    QList<QPair<QString, QString>> out;
    const QMap<QString, QString> servers = AppVariant::instance().devServers();
    for (auto it = servers.begin(); it != servers.end(); ++it)
        out.append({it.key(), it.value()});
    return out;
}

QString LiveBootServices::osVersion() const
{
    return QSysInfo::prettyProductName() + QStringLiteral(" (kernel ") + QSysInfo::kernelVersion() + QStringLiteral(")");
}

}  // namespace appshell
