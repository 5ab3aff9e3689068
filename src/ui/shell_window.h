// The shell's one window: the background, the main web view, the loading overlay and the error
// view, stacked and redrawn from the shell state on every change. It runs the boot when first
// shown.
#pragma once

#include "app/shell_boot.h"
#include "ui/share_logs_button.h"
#include "ui/web_view_host.h"

#include <QMainWindow>
#include <QPointer>
#include <memory>
#include <optional>

namespace appshell {

class AppLinks;
class AppVariant;
class BrowserEnvironment;
class DevTools;
class DiskSpace;
class ErrorView;
class LoadingOverlay;
class LogStore;
class MethodChannels;
class NativeChannels;
class ScreenSaver;
class UrlLauncher;
struct LocalServer;

// What the window works with, from whoever builds it. Each must outlive the window.
struct ShellWindowServices {
    BootServices& boot;              // configuration, bundles, dev servers, OS version
    BrowserEnvironment& browser;     // made by the boot, used by every view
    const LocalServer& localServer;  // where the bundles are served from
    const AppVariant& variant;       // its dev servers
    MethodChannels& channels;        // where the window registers its native sides
    ScreenSaver& screenSaver;        // for "wakelock_channel"
    DiskSpace& diskSpace;            // for "device_security_channel"
    AppLinks& appLinks;              // new links go to the live page
    LogStore& logs;                  // "Share logs" packs these logs
    UrlLauncher& urlLauncher;        // and shows the archive with this
};

class ShellWindow : public QMainWindow, private BootView, private WebViewShell {
    Q_OBJECT
public:
    explicit ShellWindow(ShellWindowServices services, QWidget* parent = nullptr);
    ~ShellWindow() override;

    void setServicesReady(bool ready);
    // What the bridge handlers of the web view work with; before the window is first shown.
    void setHandlerServices(HandlerServices services);

    // Brings the window to the front and gives it the keyboard, for a click elsewhere that means
    // "show me the app" (a notification, a link). `activationToken` is the token the desktop
    // handed that click (freedesktop notifications' ActivationToken, XDG activation); without one
    // a Wayland compositor may only mark the window as wanting attention.
    void raiseAndActivate(const QString& activationToken = {});

Q_SIGNALS:
    // The window's first frame is on screen (the loading overlay's surface).
    void firstFramePainted();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // BootView
    bool onScreen() const override;
    void resetForBoot() override;
    void setPhase(ShellPhase phase) override;
    void showError(const QString& message) override;
    QCoro::Task<bool> createBrowserEnvironment() override;
    void showWebView() override;
    void loadSdk(const SdkEntry& entry) override;
    // WebViewShell
    void pageStarting() override;
    void pageReady() override;
    void setBackgroundColor(const QColor& colour) override;
    std::optional<GlobalAppConfig> config() const override;

    // Redraws the window from the state.
    void render();
    void layoutLayers();
    ShareLogsButton::ShareFunction shareLogs() const;

    ShellWindowServices m_services;
    ShellBoot m_boot;
    std::unique_ptr<WebViewHost> m_host;
    std::unique_ptr<NativeChannels> m_channels;
    QPointer<DevTools> m_devTools;
    QWidget* m_stage = nullptr;
    QPointer<LoadingOverlay> m_overlay;
    QPointer<ErrorView> m_errorView;

    ShellPhase m_phase = ShellPhase::loadingConfig;
    std::optional<QString> m_shellMessage;
    bool m_showWebView = false;
    bool m_overlayFinished = false;
    bool m_servicesReady = false;
    bool m_mounted = false;
    bool m_booted = false;
    bool m_painted = false;
};

}  // namespace appshell
