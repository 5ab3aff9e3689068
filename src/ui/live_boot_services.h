// The boot's view of the shell's services: the configuration service, the SDK manager and the
// app variant.
#pragma once

#include "app/shell_boot.h"

namespace appshell {

class AppVariant;
class GlobalStateService;
class SdkManager;

class LiveBootServices : public BootServices {
public:
    // Each must outlive this object.
    LiveBootServices(GlobalStateService& state, SdkManager& sdks, const AppVariant& variant)
        : m_state(state), m_sdks(sdks), m_variant(variant)
    {
    }

    ConfigState configState() const override;
    std::optional<GlobalAppConfig> config() const override;
    std::optional<QString> configError() const override;
    QCoro::Task<> waitWhileLoading(std::chrono::milliseconds limit) override;
    QCoro::Task<> initConfig() override;
    QCoro::Task<bool> ensureSdk(SdkEntry entry) override;
    bool sdkPresent(const SdkEntry& entry) const override;
    void prefetchAllSdks(std::vector<SdkEntry> entries) override;
    QList<QPair<QString, QString>> devServers() const override;

private:
    GlobalStateService& m_state;
    SdkManager& m_sdks;
    const AppVariant& m_variant;
};

}  // namespace appshell
