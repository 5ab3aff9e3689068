// What a handler context holds is what the handlers use: each bridge its own services and its own
// HTTP client, and start-up's wiring of the process-wide services.
#include "bridge_fixture.h"
#include "common/settings.h"
#include "services/app_dio.h"
#include "support/test_core.h"

#include <QPointer>
#include <QTemporaryDir>

using namespace appshell;
using namespace appshell::test;
using namespace std::chrono_literals;

namespace {
Json call(HandlerContext& context, Json map) { return run(dispatch(context, Json::array({std::move(map)}))); }
}  // namespace

TEST(HandlerContext, TwoBridgesOnTwoStoresDoNotSeeEachOthersDocuments)
{
    HandlerDoubles first;
    HandlerDoubles second;
    for (HandlerDoubles* doubles : {&first, &second}) {
        doubles->crypto.init();
        doubles->store.init();
        doubles->platform.uuid = doubles == &first ? "11111111-1111-1111-1111-111111111111" : "22222222-2222-2222-2222-222222222222";
    }
    AppBridge firstPage(AppBridge::ScriptRunner {}, AppBridge::Callbacks {});
    AppBridge secondPage(AppBridge::ScriptRunner {}, AppBridge::Callbacks {});
    HandlerContext a(firstPage, first.services());
    HandlerContext b(secondPage, second.services());

    EXPECT_EQ(call(a, {{"action", "SAVE"}, {"namespace", "global"}, {"key", "k"}, {"payload", "from a"}}), nullptr);
    EXPECT_EQ(call(b, {{"action", "READ"}, {"namespace", "global"}, {"key", "k"}}), nullptr);
    EXPECT_EQ(call(a, {{"action", "READ"}, {"namespace", "global"}, {"key", "k"}})["data"], "from a");
    EXPECT_EQ(call(b, {{"action", "LIST"}, {"namespace", "global"}, {"key", ""}}), Json::array());
    EXPECT_TRUE(first.store.readJson(StorageNamespace::global, QStringLiteral("k")));
    EXPECT_FALSE(second.store.readJson(StorageNamespace::global, QStringLiteral("k")));

    // The platform, the stream sessions and the exit come from the context as well.
    EXPECT_EQ(call(a, {{"action", "GET_DEVICE_ID"}}), "11111111-1111-1111-1111-111111111111");
    EXPECT_EQ(call(b, {{"action", "GET_DEVICE_ID"}}), "22222222-2222-2222-2222-222222222222");
    const Json stream = call(b, {{"action", "INIT_STREAM"},
                                 {"payload", {{"assetId", "s"}, {"keyHex", std::string(32, '0')}, {"ivHex", std::string(32, '0')}}}});
    const QString streamId = toQString(stream.at("streamId").get<std::string>());
    EXPECT_TRUE(second.sessions.hasSession(streamId));
    EXPECT_FALSE(first.sessions.hasSession(streamId));
    EXPECT_EQ(call(a, {{"action", "EXIT_APP"}, {"payload", {{"code", 4}}}})["success"], true);
    EXPECT_EQ(first.scheduled.size(), 1u);
    EXPECT_TRUE(second.scheduled.empty());
}

TEST(HandlerContext, EachBridgeHasItsOwnHttpClientThatGoesAwayWithIt)
{
    HandlerDoubles doubles;
    auto* page = new AppBridge(AppBridge::ScriptRunner {}, AppBridge::Callbacks {});
    AppBridge other(AppBridge::ScriptRunner {}, AppBridge::Callbacks {});
    HandlerContext standard(*page, doubles.services());
    HandlerContext quick(other, doubles.services(), {.connect = 2000ms, .receive = 300ms});

    EXPECT_EQ(standard.http.connectTimeout(), 30'000ms);
    EXPECT_EQ(standard.http.receiveTimeout(), 60'000ms);
    EXPECT_EQ(quick.http.connectTimeout(), 2000ms);
    EXPECT_EQ(quick.http.receiveTimeout(), 300ms);
    EXPECT_NE(&standard.http, &quick.http);
    EXPECT_EQ(standard.http.parent(), page);
    EXPECT_EQ(&standard.page, page);

    const QPointer<AppDio> client(&standard.http);
    delete page;
    EXPECT_TRUE(client.isNull());
}

TEST(HandlerContext, TheRootWiresItsOwnServices)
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
