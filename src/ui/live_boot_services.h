// The boot's view of the process-wide services: the configuration service, the SDK manager
// and the app variant.
#pragma once

#include "app/shell_boot.h"

namespace appshell {

class LiveBootServices : public BootServices {
public:
    ConfigState configState() const override;
    std::optional<GlobalAppConfig> config() const override;
    std::optional<QString> configError() const override;
    QCoro::Task<> waitWhileLoading(std::chrono::milliseconds limit) override;
    QCoro::Task<> initConfig() override;
    QCoro::Task<bool> ensureSdk(SdkEntry entry) override;
    bool sdkPresent(const SdkEntry& entry) const override;
    void prefetchAllSdks(std::vector<SdkEntry> entries) override;
    QList<QPair<QString, QString>> devServers() const override;
};

}  // namespace appshell
