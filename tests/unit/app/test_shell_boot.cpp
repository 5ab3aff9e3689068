/*
 * Tests ShellBoot's boot sequence through two fakes. FakeView records each view call as a string
 * in `events`. FakeServices records each service call in `calls` and returns whatever
 * configuration, state and results a case sets beforehand. Each case sets up the fakes, builds
 * ShellBoot over them, and runs boot() or retry() to completion with test::run. It then compares
 * the recorded sequences, the loaded bundles, the shown error and the captured log lines. The last
 * case swaps ensureSdk and sdkPresent for a real SdkManager on a temporary store, served by a
 * local HTTP fixture that drips the bundle.
 */
#include "app/shell_boot.h"
#include "fixtures/http_fixture_server.h"
#include "services/crypto_service.h"
#include "services/local_storage_service.h"
#include "services/sdk_manager.h"
#include "support/test_support.h"
#include "support/zip_builder.h"

#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <gmock/gmock.h>

using namespace appshell;
using appshell::test::LogCapture;

namespace {

// The defaults describe a view that is on screen and whose browser environment starts; cases flip
// `mounted` or `environmentOk` to steer the boot down another path.
struct FakeView : BootView {
    bool mounted = true;
    bool environmentOk = true;
    QStringList events;
    std::optional<QString> error;
    ShellPhase phase = ShellPhase::loadingConfig;
    std::vector<SdkEntry> loaded;

    bool onScreen() const override { return mounted; }
    void resetForBoot() override
    {
        events << "reset";
        phase = ShellPhase::loadingConfig;
        error.reset();
    }
    void setPhase(ShellPhase p) override
    {
        // Phases are logged as their integer value, so an expected "phase1" means the view was set
        // to the ShellPhase whose value is 1.
        events << QStringLiteral("phase%1").arg(int(p));
        phase = p;
    }
    void showError(const QString& message) override
    {
        events << "error";
        // An error also moves the phase to error, so a later resetForBoot must clear both the
        // message and the phase.
        phase = ShellPhase::error;
        error = message;
    }
    QCoro::Task<bool> createBrowserEnvironment() override
    {
        events << "environment";
        co_return environmentOk;
    }
    void showWebView() override { events << "webview"; }
    void loadSdk(const SdkEntry& entry) override
    {
        events << "load:" + entry.id;
        loaded.push_back(entry);
    }
};

struct FakeServices : BootServices {
    ConfigState state = ConfigState::running;
    std::optional<GlobalAppConfig> cfg;
    std::optional<QString> message;
    QList<QPair<QString, QString>> dev;
    bool ensureResult = true;
    int waitMs = 0;  // how long the configuration wait takes
    // When set, the state switches after the wait's timer fires, as a configuration that finished
    // loading meanwhile; when empty, the state stays as it was, as a wait that ran out.
    std::optional<ConfigState> stateAfterWait;
    QStringList calls;
    std::vector<SdkEntry> prefetched;

    ConfigState configState() const override { return state; }
    std::optional<GlobalAppConfig> config() const override { return cfg; }
    std::optional<QString> configError() const override { return message; }
    QCoro::Task<> waitWhileLoading(std::chrono::milliseconds limit) override
    {
        // The limit is recorded in the call name, so "wait30000" shows the boot asked for a 30000
        // ms wait.
        calls << QStringLiteral("wait%1").arg(limit.count());
        QTimer timer;
        timer.setSingleShot(true);
        // Even with waitMs at zero, the single-shot timer fires only from the event loop, so the
        // coroutine always suspends here at least once.
        timer.start(waitMs);
        co_await qCoro(timer).waitForTimeout();
        if (stateAfterWait)
            state = *stateAfterWait;
    }
    QCoro::Task<> initConfig() override
    {
        calls << "init";
        co_return;
    }
    QCoro::Task<bool> ensureSdk(SdkEntry entry) override
    {
        calls << "ensure:" + entry.id;
        co_return ensureResult;
    }
    // Never reports a copy on disk; only CdnBootServices answers this from a real store.
    bool sdkPresent(const SdkEntry&) const override { return false; }
    void prefetchAllSdks(std::vector<SdkEntry> entries) override
    {
        calls << "prefetch";
        // The list is kept so a case can count how many bundles the boot handed over for
        // background download.
        prefetched = entries;
    }
    QList<QPair<QString, QString>> devServers() const override { return dev; }
};

// The path is "sdks/" plus the id, so entry("a") gives localPath "sdks/a".
SdkEntry entry(const QString& id)
{
    SdkEntry e;
    e.id = id;
    e.localPath = QStringLiteral("sdks/") + id;
    return e;
}

// One bundle per id, in the given order: configOf({"a", "b"}) lists "a" first.
GlobalAppConfig configOf(std::initializer_list<QString> ids)
{
    GlobalAppConfig c;
    for (const QString& id : ids)
        c.sdks.push_back(entry(id));
    return c;
}

}  // namespace

TEST(ShellBoot, ProductionModeEnsuresTheFirstBundleThenPrefetchesAndLoads)
{
    LogCapture log;
    FakeView view;
    FakeServices services;
    services.cfg = configOf({QStringLiteral("a"), QStringLiteral("b")});
    ShellBoot boot(view, services);
    test::run(boot.boot());
    // Only the first bundle is ensured before loading, and only it is loaded; prefetch receives
    // the whole list of two.
    EXPECT_EQ(view.events, (QStringList {"reset", "environment", "webview", "phase1", "load:a"}));
    EXPECT_EQ(services.calls, (QStringList {"ensure:a", "prefetch"}));
    EXPECT_EQ(services.prefetched.size(), 2u);
    // The boot banner must be the first captured line, so nothing may log before boot() announces
    // itself.
    EXPECT_TRUE(log.lines().first().endsWith(QStringLiteral("--- AppShell: _boot() ---")));
}

TEST(ShellBoot, FailuresShowTheirMessages)
{
    // An empty logLine means the row checks no log text.
    struct Row {
        const char* name;
        std::function<void(FakeView&, FakeServices&)> setup;
        QString message;
        QString logLine;
    };
    const QString restart = ShellBoot::kRestartMessage;
    const Row rows[] = {
        {"environment", [](FakeView& v, FakeServices&) { v.environmentOk = false; }, restart, {}},
        {"config error with text",
         [](FakeView&, FakeServices& s) {
             s.state = BootServices::ConfigState::error;
             s.message = QStringLiteral("All mirrors failed");
         },
         QStringLiteral("All mirrors failed"), QStringLiteral("AppShell [ERR] GlobalState failed or config is null")},
        {"no config", [](FakeView&, FakeServices& s) { s.cfg.reset(); }, QStringLiteral("Failed to load configuration"),
         QStringLiteral("AppShell [ERR] GlobalState failed or config is null")},
        {"no bundles", [](FakeView&, FakeServices& s) { s.cfg = GlobalAppConfig {}; }, restart,
         QStringLiteral("AppShell [ERR] No SDKs in config")},
        {"download failed", [](FakeView&, FakeServices& s) { s.ensureResult = false; }, ShellBoot::kDownloadMessage,
         QStringLiteral("AppShell [ERR] Failed to download SDK: a")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        FakeView view;
        FakeServices services;
        // Every row starts from the one-bundle config "a", which is why the download row's log
        // names "a".
        services.cfg = configOf({QStringLiteral("a")});
        row.setup(view, services);
        ShellBoot boot(view, services);
        test::run(boot.boot());
        ASSERT_TRUE(view.error);
        EXPECT_EQ(*view.error, row.message);
        EXPECT_TRUE(view.loaded.empty());
        if (!row.logLine.isEmpty()) {
            EXPECT_TRUE(log.containsBody(row.logLine)) << log.bodies().join('\n').toStdString();
        }
        // A failed boot must drop its guard, or a later boot or retry would be refused as
        // re-entrant.
        EXPECT_FALSE(boot.booting());
    }
}

TEST(ShellBoot, DevServersStandInForAnEmptyBundleListWithoutDownloading)
{
    FakeView view;
    FakeServices services;
    services.cfg = GlobalAppConfig {};
    services.dev = {{QStringLiteral("web"), QStringLiteral("http://127.0.0.1:5173")},
                    {QStringLiteral("admin"), QStringLiteral("http://127.0.0.1:5174")}};
    ShellBoot boot(view, services);
    test::run(boot.boot());
    // With no bundles in the config, only the first of the two dev servers becomes the loaded
    // entry.
    ASSERT_EQ(view.loaded.size(), 1u);
    EXPECT_EQ(view.loaded[0].id, QStringLiteral("web"));
    EXPECT_EQ(view.loaded[0].localPath, QStringLiteral("static-sdk-assets/web"));
    EXPECT_EQ(view.loaded[0].mainFile, QStringLiteral("index.html"));
    EXPECT_EQ(view.loaded[0].remoteCdnUrl, QStringLiteral("http://127.0.0.1:5173"));
    EXPECT_TRUE(services.calls.isEmpty()) << services.calls.join(',').toStdString();  // no ensure, no prefetch
}

TEST(ShellBoot, ASecondBootWhileTheFirstWaitsIsRefused)
{
    LogCapture log;
    FakeView view;
    FakeServices services;
    services.state = BootServices::ConfigState::loading;
    services.stateAfterWait = BootServices::ConfigState::running;
    // The configuration is still loading and turns running after 50 ms, so the first boot stays
    // suspended in its wait while the second call arrives.
    services.waitMs = 50;
    services.cfg = configOf({QStringLiteral("a")});
    ShellBoot boot(view, services);
    bool firstDone = false;
    // The first task is not awaited; its wait needs the event loop, so boot() returns while it is
    // suspended and booting() is still true.
    boot.boot().then([&] { firstDone = true; });
    EXPECT_TRUE(boot.booting());
    const QStringList before = view.events;
    test::run(boot.boot());
    // The refused call must leave the view untouched, without even a reset.
    EXPECT_EQ(view.events, before);
    EXPECT_TRUE(log.containsBody(QStringLiteral("AppShell [WRN] _boot() already running — ignoring re-entrant call")));
    // Spins the event loop until the first boot's continuation has run.
    ASSERT_TRUE(test::spinUntil([&] { return firstDone; }));
    EXPECT_EQ(services.calls.first(), QStringLiteral("wait30000"));
    EXPECT_EQ(view.loaded.size(), 1u);
}

TEST(ShellBoot, ACachedConfigurationIsUsedWhenTheServiceStillLoads)
{
    FakeView view;
    FakeServices services;
    services.state = BootServices::ConfigState::loading;  // stays loading: the wait ran out
    services.cfg = configOf({QStringLiteral("cached")});
    ShellBoot boot(view, services);
    test::run(boot.boot());
    // Even though the wait ended while still loading, a configuration is already available, so the
    // boot must use it rather than fail.
    EXPECT_FALSE(view.error);
    ASSERT_EQ(view.loaded.size(), 1u);
    EXPECT_EQ(view.loaded[0].id, QStringLiteral("cached"));
}

TEST(ShellBoot, RetryRerunsTheConfigurationThenBoots)
{
    FakeView view;
    FakeServices services;
    services.cfg = configOf({QStringLiteral("a")});
    ShellBoot boot(view, services);
    test::run(boot.retry());
    // Retry must run initConfig before anything else.
    EXPECT_EQ(services.calls.first(), QStringLiteral("init"));
    EXPECT_EQ(view.loaded.size(), 1u);
}

TEST(ShellBoot, AShellThatLeftTheScreenEndsTheBootQuietly)
{
    FakeView view;
    view.mounted = false;
    FakeServices services;
    services.cfg = configOf({QStringLiteral("a")});
    ShellBoot boot(view, services);
    test::run(boot.boot());
    EXPECT_FALSE(view.error);
    // Leaving the screen ends the boot before the browser environment is even created, and no
    // error is shown.
    EXPECT_FALSE(view.events.contains("environment"));
    EXPECT_TRUE(view.loaded.empty());
}

namespace {
// The boot's services with a real bundle manager on a temporary store, against a local CDN.
struct CdnBootServices : FakeServices {
    // Only ensureSdk and sdkPresent reach the real manager; configuration, dev servers and
    // prefetch still come from the FakeServices fields. The manager is held by reference and must
    // outlive this object.
    explicit CdnBootServices(SdkManager& sdks) : manager(sdks) {}
    QCoro::Task<bool> ensureSdk(SdkEntry entry) override { return manager.ensureSdk(std::move(entry)); }
    bool sdkPresent(const SdkEntry& entry) const override { return manager.isPresent(entry); }
    SdkManager& manager;
};
}  // namespace

// A CDN that drips the bundle one byte at a time must not hold the loading screen: at the bundle
// wait the boot shows the copy on disk, or the download error when there is none.
TEST(ShellBoot, ADripFedBundleEndsTheBootOnTime)
{
    using namespace std::chrono_literals;
    QTemporaryDir dir;
    CryptoService crypto(QStringLiteral("test passphrase"));
    crypto.init();
    LocalStorageService store(dir.path(), crypto);
    store.init();
    test::HttpFixtureServer cdn;
    const QByteArray archive = test::buildZip({{"index.html", "cached"}});
    bool drip = false;
    QByteArray etag = "\"v1\"";
    // Serves the same archive every time with the current ETag; once `drip` is set, a GET body
    // arrives one byte every 200 ms.
    cdn.on("/main.zip", [&](const test::FixtureRequest& request) {
        test::FixtureResponse response = test::FixtureResponse::text(archive, "application/zip");
        response.header("ETag", etag);
        if (drip && request.method == "GET") {
            response.trickleBytes = 1;
            response.trickleEveryMs = 200;
        }
        return response;
    });
    SdkEntry shown = entry(QStringLiteral("main"));
    shown.remoteCdnUrl = cdn.url(QStringLiteral("/main.zip")).toString();

    // In the second round, the bundle is first downloaded without drip under "v1", then the ETag
    // changes to "v2", so the CDN announces a different version from the one stored.
    for (const bool present : {false, true}) {
        SCOPED_TRACE(present ? "a copy on disk" : "nothing on disk");
        // Each round gets a fresh manager over the same store, so no download state carries over
        // between rounds.
        SdkManager sdks(store, {});
        if (present) {
            drip = false;
            ASSERT_TRUE(test::run(sdks.ensureSdk(shown)));
            etag = "\"v2\"";
        }
        drip = true;
        LogCapture log;
        FakeView view;
        CdnBootServices services(sdks);
        GlobalAppConfig config;
        config.sdks.push_back(shown);
        services.cfg = config;
        // The third argument is the bundle wait, 1500 ms, which the log lines report as "1.5 s".
        ShellBoot boot(view, services, 1500ms);
        QElapsedTimer timer;
        timer.start();
        test::run(boot.boot());
        // At least the 1.5 s wait must pass, with 100 ms of slack for timers, and the boot must
        // still end well before 4 s despite the drip.
        EXPECT_GE(timer.elapsed(), 1400);
        EXPECT_LT(timer.elapsed(), 4000);
        if (present) {
            EXPECT_FALSE(view.error);
            ASSERT_EQ(view.loaded.size(), 1u);
            EXPECT_EQ(view.loaded[0].id, "main");
            EXPECT_TRUE(log.containsBody(
                QStringLiteral("AppShell [ERR] SDK main not ready within 1.5 s; showing the copy on disk")));
        } else {
            EXPECT_EQ(view.error, ShellBoot::kDownloadMessage);
            EXPECT_TRUE(view.loaded.empty());
            EXPECT_TRUE(
                log.containsBody(QStringLiteral("AppShell [ERR] SDK main not ready within 1.5 s; no copy on disk")));
        }
        // The boot stops waiting but leaves the dripping download running, still marked as
        // downloading.
        EXPECT_EQ(sdks.statuses().value(QStringLiteral("main")), SdkStatus::downloading);
    }
}
