#include "ui/live_boot_services.h"

#include "diagnostics/task.h"
#include "services/app_variant.h"
#include "services/global_state_service.h"
#include "services/sdk_manager.h"

#include <QCoro/QCoroSignal>

namespace appshell {

namespace {
BootServices::ConfigState mapState(GlobalAppState state)
{
    switch (state) {
    case GlobalAppState::running: return BootServices::ConfigState::running;
    case GlobalAppState::error: return BootServices::ConfigState::error;
    case GlobalAppState::loading: break;
    }
    return BootServices::ConfigState::loading;
}
}  // namespace

BootServices::ConfigState LiveBootServices::configState() const
{
    return mapState(GlobalStateService::instance().state());
}

std::optional<GlobalAppConfig> LiveBootServices::config() const { return GlobalStateService::instance().config(); }

std::optional<QString> LiveBootServices::configError() const { return GlobalStateService::instance().errorMessage(); }

QCoro::Task<> LiveBootServices::waitWhileLoading(std::chrono::milliseconds limit)
{
    GlobalStateService& service = GlobalStateService::instance();
    if (service.state() != GlobalAppState::loading)
        co_return;
    // The listener lives only as long as this wait: released by the first change or the limit.
    co_await qCoro(&service, &GlobalStateService::stateChanged, limit);
}

QCoro::Task<> LiveBootServices::initConfig() { co_await GlobalStateService::instance().initConfig(); }

QCoro::Task<bool> LiveBootServices::ensureSdk(SdkEntry entry) { co_return co_await SdkManager::instance().ensureSdk(entry); }

bool LiveBootServices::sdkPresent(const SdkEntry& entry) const { return SdkManager::instance().isPresent(entry); }

void LiveBootServices::prefetchAllSdks(std::vector<SdkEntry> entries)
{
    startDetached(SdkManager::instance().prefetchAllSdks(std::move(entries)));
}

QList<QPair<QString, QString>> LiveBootServices::devServers() const
{
    return AppVariant::instance().devServers();
}

}  // namespace appshell
