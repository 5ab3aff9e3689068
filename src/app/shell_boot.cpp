/*
 * Takes the shell from an empty view to a loaded bundle. It builds the browser environment, waits
 * for the configuration, picks the first bundle, makes sure that bundle is available within a time
 * limit, then loads it, showing an error view wherever a step fails. After each await it checks
 * that the view is still on screen and stops quietly if not. m_booting keeps a second boot from
 * running alongside the first, and retry reloads the configuration before booting again. The
 * bundle call runs as its own detached task that shares a BundleOutcome with the boot, so the boot
 * can stop waiting without cancelling it.
 */
#include "app/shell_boot.h"

#include "common/logger.h"
#include "common/signal_wait.h"
#include "diagnostics/task.h"

#include <memory>

namespace appshell {

namespace {
const Logger kLog("AppShell");

// The answer of a bundle call that the boot may stop waiting for; shared with the call, which
// may finish after the boot has moved on.
class BundleOutcome : public QObject {
    Q_OBJECT
public:
    std::optional<bool> available;
Q_SIGNALS:
    void settled();
};

QCoro::Task<> settle(QCoro::Task<bool> call, std::shared_ptr<BundleOutcome> outcome)
{
    bool available = false;
    try {
        available = co_await std::move(call);
    } catch (...) {
        outcome->available = false;
        Q_EMIT outcome->settled();
        throw;
    }
    outcome->available = available;
    Q_EMIT outcome->settled();
}
}  // namespace

const QString ShellBoot::kRestartMessage =
    QStringLiteral("The app could not be loaded.\n\nPlease restart the app. If the issue persists, contact support.");
const QString ShellBoot::kDownloadMessage = QStringLiteral(
    "The app could not be loaded.\n\nPlease check your internet connection and try again. If the issue persists, "
    "contact support.");

ShellBoot::ShellBoot(BootView& view, BootServices& services, std::chrono::milliseconds bundleWait)
    : m_view(view), m_services(services), m_bundleWait(bundleWait)
{
}

QCoro::Task<> ShellBoot::boot()
{
    // A call made while a run is under way returns at once, without waiting for that run.
    if (m_booting) {
        kLog.warn(QStringLiteral("_boot() already running — ignoring re-entrant call"));
        co_return;
    }
    m_booting = true;
    try {
        co_await run();
    } catch (...) {
        // The flag is cleared on failure too, so a later boot or retry can run.
        m_booting = false;
        throw;
    }
    m_booting = false;
}

QCoro::Task<> ShellBoot::retry()
{
    co_await m_services.initConfig();
    co_await boot();
}

QCoro::Task<> ShellBoot::run()
{
    kLog.banner(QStringLiteral("_boot()"));
    m_view.resetForBoot();

    if (!m_view.onScreen())
        co_return;
    const bool environment = co_await m_view.createBrowserEnvironment();
    if (!m_view.onScreen())
        co_return;
    if (!environment) {
        m_view.showError(kRestartMessage);
        co_return;
    }
    m_view.showWebView();

    // Only the loading state is waited for, and for at most kConfigWait.
    if (m_services.configState() == BootServices::ConfigState::loading)
        co_await m_services.waitWhileLoading(kConfigWait);
    if (!m_view.onScreen())
        co_return;
    const std::optional<GlobalAppConfig> config = m_services.config();
    // A configuration that arrived from the cache while the service still loads is used.
    if (m_services.configState() == BootServices::ConfigState::error || !config) {
        kLog.error(QStringLiteral("GlobalState failed or config is null"));
        m_view.showError(m_services.configError().value_or(QStringLiteral("Failed to load configuration")));
        co_return;
    }

    std::vector<SdkEntry> sdks = config->sdks;
    const QList<QPair<QString, QString>> devServers = m_services.devServers();
    // With no bundles in the configuration, each development server becomes one, with index.html
    // as its main file.
    if (sdks.empty()) {
        for (const auto& [id, url] : devServers) {
            SdkEntry entry;
            entry.id = id;
            entry.mainFile = QStringLiteral("index.html");
            entry.localPath = QStringLiteral("static-sdk-assets/") + id;
            entry.remotePath = QString();
            entry.remoteCdnUrl = url;
            sdks.push_back(entry);
        }
    }
    if (sdks.empty()) {
        kLog.error(QStringLiteral("No SDKs in config"));
        m_view.showError(kRestartMessage);
        co_return;
    }
    const SdkEntry shown = sdks.front();

    // With development servers present, the page comes from them and no bundle call is made.
    if (devServers.isEmpty()) {
        m_view.setPhase(ShellPhase::downloadingSdks);
        const std::optional<bool> answer = co_await ensureWithinWait(shown);
        if (!m_view.onScreen())
            co_return;
        bool available = answer.value_or(false);
        // nullopt means the wait ran out, not that the bundle call failed.
        if (!answer) {
            // A CDN that drips its answer must not hold the loading screen: show the copy from
            // an earlier run, when there is one.
            available = m_services.sdkPresent(shown);
            kLog.error(QStringLiteral("SDK ") + shown.id + QStringLiteral(" not ready within ")
                       + QString::number(m_bundleWait.count() / 1000.0) + QStringLiteral(" s; ")
                       + (available ? QStringLiteral("showing the copy on disk") : QStringLiteral("no copy on disk")));
        }
        if (!available) {
            kLog.error(QStringLiteral("Failed to download SDK: ") + shown.id);
            m_view.showError(kDownloadMessage);
            co_return;
        }
    }
    // The prefetch covers only the configured bundles, not the ones made from development servers.
    if (!config->sdks.empty())
        m_services.prefetchAllSdks(config->sdks);

    m_view.loadSdk(shown);
}

QCoro::Task<std::optional<bool>> ShellBoot::ensureWithinWait(SdkEntry entry)
{
    auto outcome = std::make_shared<BundleOutcome>();
    startDetached(settle(m_services.ensureSdk(std::move(entry)), outcome));
    // The call may already have settled before this line; the wait is entered only when it has
    // not.
    if (!outcome->available)
        co_await nextSignal(outcome.get(), &BundleOutcome::settled, m_bundleWait);
    // After a timeout this is still nullopt, because the bundle call keeps running and sets the
    // value later.
    co_return outcome->available;
}

}  // namespace appshell

#include "shell_boot.moc"
