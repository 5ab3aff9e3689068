// The composition root: what it builds, what it hands the bridge handlers, and the order in
// which it starts.
#include "app/core_services.h"
#include "bridge/handler_context.h"
#include "diagnostics/log_store.h"
#include "server/file_server.h"
#include "services/global_state_service.h"
#include "services/local_storage_service.h"
#include "support/test_core.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace appshell;
using namespace appshell::test;

TEST(CoreServices, HandsTheBridgeHandlersItsOwnServices)
{
    QTemporaryDir folder;
    TestCore t(folder.path());
    const HandlerServices services = t.handlerServices();
    CoreServices& core = t.core;
    EXPECT_EQ(&services.storage, &core.storage());
    EXPECT_EQ(&services.streams, &core.streams());
    EXPECT_EQ(&services.fileServer, &core.fileServer());
    EXPECT_EQ(&services.variant, &core.variant());
    EXPECT_EQ(&services.device, &core.device());
    EXPECT_EQ(&services.review, &core.review());
    EXPECT_EQ(&services.systemUi, &core.systemUi());
    EXPECT_EQ(&services.urlLauncher, &core.urlLauncher());
    EXPECT_EQ(&services.channels, &core.channels());
    EXPECT_EQ(&services.saveDialog, t.saveDialog.get());
    EXPECT_EQ(&services.push, &core.push());
    EXPECT_EQ(services.appSupportDir, folder.path());
    // The root's file server has not been started: no address yet.
    ASSERT_TRUE(services.localServerUrl);
    EXPECT_FALSE(services.localServerUrl());
    // The app-link service's opener, which cannot open on this platform: LAUNCH_URL asks it first
    // and then hands the URL to the desktop.
    ASSERT_TRUE(services.browserOpener.canOpenInBrowser);
    EXPECT_TRUE(services.browserOpener.openInBrowser);
    EXPECT_FALSE(services.browserOpener.canOpenInBrowser());
    EXPECT_EQ(&services.appLinks, &core.appLinks());
    EXPECT_TRUE(services.processExit.schedule);
    EXPECT_TRUE(services.processExit.end);

    // Two roots share nothing.
    QTemporaryDir other;
    TestCore u(other.path());
    EXPECT_NE(&u.core.storage(), &core.storage());
    EXPECT_NE(&u.core.channels(), &core.channels());
}

TEST(CoreServices, StartsInItsOrderAndClosesTheDataFolder)
{
    QTemporaryDir base;
    const QString folder = base.filePath(QStringLiteral("data"));
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                                  | QFile::ExeOther));
    TestCore t(folder);
    std::vector<std::string> steps;
    run(t.core.start(StartupHooks {
        .showRootView =
            [&] {
                steps.push_back(std::string("root view: log ") + (t.log.isOpen() ? "open" : "closed") + ", storage "
                                + (t.core.storage().isInitialized() ? "ready" : "not ready"));
            },
        .servicesReady =
            [&] {
                steps.push_back(std::string("services ready: storage ")
                                + (t.core.storage().isInitialized() ? "ready" : "not ready") + ", server "
                                + (t.core.fileServer().baseUrl() ? "listening" : "not listening"));
            },
    }));
    EXPECT_EQ(steps, (std::vector<std::string> {"root view: log open, storage not ready",
                                                "services ready: storage ready, server not listening"}));
    // After start: the server listens, the configuration has been asked for (no mirror here).
    EXPECT_TRUE(t.core.fileServer().baseUrl());
    EXPECT_NE(t.core.globalState().state(), GlobalAppState::loading);
    EXPECT_EQ(QFileInfo(folder).permissions() & (QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup), 0);
}
