/*
 * Puts the shell's global state service, SDK manager and app variant behind the BootServices
 * interface, mostly by forwarding each call to the referenced object. Only the state enum is
 * translated here, and the loading wait is built here.
 */
#include "ui/live_boot_services.h"

#include "common/signal_wait.h"
#include "diagnostics/task.h"
#include "services/app_variant.h"
#include "services/global_state_service.h"
#include "services/sdk_manager.h"

namespace appshell {

namespace {
// Anything other than running or error, including a value outside the enum, reads as loading.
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

BootServices::ConfigState LiveBootServices::configState() const { return mapState(m_state.state()); }

std::optional<GlobalAppConfig> LiveBootServices::config() const { return m_state.config(); }

std::optional<QString> LiveBootServices::configError() const { return m_state.errorMessage(); }

QCoro::Task<> LiveBootServices::waitWhileLoading(std::chrono::milliseconds limit)
{
    GlobalStateService& service = m_state;
    // Returns at once unless the state is still loading. Otherwise it resumes on the first
    // stateChanged or after limit, whichever comes first, and does not say which, so the caller
    // reads configState again.
    if (service.state() != GlobalAppState::loading)
        co_return;
    // The listener lives only as long as this wait: released by the first change or the limit.
    co_await nextSignal(&service, &GlobalStateService::stateChanged, limit);
}

QCoro::Task<> LiveBootServices::initConfig() { co_await m_state.initConfig(); }

QCoro::Task<bool> LiveBootServices::ensureSdk(SdkEntry entry) { co_return co_await m_sdks.ensureSdk(entry); }

bool LiveBootServices::sdkPresent(const SdkEntry& entry) const { return m_sdks.isPresent(entry); }

void LiveBootServices::prefetchAllSdks(std::vector<SdkEntry> entries)
{
    // The prefetch is handed to startDetached and not awaited, so this returns before any SDK is
    // fetched.
    startDetached(m_sdks.prefetchAllSdks(std::move(entries)));
}

QList<QPair<QString, QString>> LiveBootServices::devServers() const { return m_variant.devServers(); }

}  // namespace appshell
