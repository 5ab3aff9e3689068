// The shell's boot: build check, browser environment, configuration wait, choice of the first
// bundle, making sure it is on disk, then handing it to the web view. The window and the
// services are reached through two small interfaces so the sequence can run against doubles.
#pragma once

#include "services/global_app_config.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>
#include <chrono>
#include <optional>
#include <vector>

namespace appshell {

enum class ShellPhase { loadingConfig, downloadingSdks, running, error };

// The window side of the boot.
class BootView {
public:
    virtual ~BootView() = default;
    virtual bool onScreen() const = 0;
    // Clears the web view host's view, controller and pending URL, and resets the shell state:
    // phase loadingConfig, no message, not ready, overlay not finished.
    virtual void resetForBoot() = 0;
    virtual void setPhase(ShellPhase phase) = 0;
    virtual void showError(const QString& message) = 0;
    virtual QCoro::Task<bool> createBrowserEnvironment() = 0;
    // Sets `showWebView` when it is not set: from now on the web view is on screen outside the
    // error phase.
    virtual void showWebView() = 0;
    virtual void loadSdk(const SdkEntry& entry) = 0;
};

// The services side: configuration, bundles, app variant.
class BootServices {
public:
    enum class ConfigState { loading, running, error };
    virtual ~BootServices() = default;
    virtual ConfigState configState() const = 0;
    virtual std::optional<GlobalAppConfig> config() const = 0;
    virtual std::optional<QString> configError() const = 0;
    // Completes on the first change of the state away from loading, or after `limit`.
    virtual QCoro::Task<> waitWhileLoading(std::chrono::milliseconds limit) = 0;
    virtual QCoro::Task<> initConfig() = 0;
    virtual QCoro::Task<bool> ensureSdk(SdkEntry entry) = 0;
    // Whether the bundle's entry file is on disk now (a copy from an earlier run).
    virtual bool sdkPresent(const SdkEntry& entry) const = 0;
    // Starts the background pass over `entries` without waiting for it.
    virtual void prefetchAllSdks(std::vector<SdkEntry> entries) = 0;
    // The app variant's dev servers, in the map's order.
    virtual QList<QPair<QString, QString>> devServers() const = 0;
};

class ShellBoot {
public:
    static constexpr std::chrono::milliseconds kConfigWait {30'000};
    // Longest wait for the shown bundle; then the copy on disk is shown, or the download error
    // when there is none. The bundle manager carries on in the background either way.
    static constexpr std::chrono::milliseconds kBundleWait {60'000};

    static const QString kRestartMessage;
    static const QString kDownloadMessage;

    ShellBoot(BootView& view, BootServices& services, std::chrono::milliseconds bundleWait = kBundleWait);

    QCoro::Task<> boot();
    // The error view's Try Again: the configuration service runs again, then the boot.
    QCoro::Task<> retry();

    bool booting() const { return m_booting; }

private:
    QCoro::Task<> run();
    // ensureSdk's answer, or nullopt when it took longer than the bundle wait.
    QCoro::Task<std::optional<bool>> ensureWithinWait(SdkEntry entry);

    BootView& m_view;
    BootServices& m_services;
    std::chrono::milliseconds m_bundleWait;
    bool m_booting = false;
};

}  // namespace appshell
