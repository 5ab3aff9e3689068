// What a handler context holds is what the handlers use: each bridge its own services and its own
// HTTP client, and start-up's wiring of the process-wide services.
#include "bridge_fixture.h"
#include "common/settings.h"
#include "services/app_dio.h"

#include <QPointer>
#include <QTemporaryDir>

using namespace appshell;
using namespace appshell::test;
using namespace std::chrono_literals;

namespace {
// Wraps one action map in a one-element array, dispatches it through the given context and runs
// the task to completion, giving back that action's answer.
Json call(HandlerContext& context, Json map) { return run(dispatch(context, Json::array({std::move(map)}))); }
}  // namespace

// Each of the two sets of doubles has its own store, crypto and platform id, so any answer shows
// which context's services the handler reached.
TEST(HandlerContext, TwoBridgesOnTwoStoresDoNotSeeEachOthersDocuments)
{
    HandlerDoubles first;
    HandlerDoubles second;
    // Both crypto and store must be initialised before an action touches them; the two distinct
    // uuids let GET_DEVICE_ID show which platform answered.
    for (HandlerDoubles* doubles : {&first, &second}) {
        doubles->crypto.init();
        doubles->store.init();
        doubles->platform.uuid =
            doubles == &first ? "11111111-1111-1111-1111-111111111111" : "22222222-2222-2222-2222-222222222222";
    }
    AppBridge firstPage(AppBridge::ScriptRunner {}, AppBridge::Callbacks {});
    AppBridge secondPage(AppBridge::ScriptRunner {}, AppBridge::Callbacks {});
    HandlerContext a(firstPage, first.services());
    HandlerContext b(secondPage, second.services());

    // SAVE through a answers null. READ of that key through b also answers null, because b's store
    // never got it, while a reads back "from a". LIST on b gives an empty array.
    EXPECT_EQ(call(a, {{"action", "SAVE"}, {"namespace", "global"}, {"key", "k"}, {"payload", "from a"}}), nullptr);
    EXPECT_EQ(call(b, {{"action", "READ"}, {"namespace", "global"}, {"key", "k"}}), nullptr);
    EXPECT_EQ(call(a, {{"action", "READ"}, {"namespace", "global"}, {"key", "k"}})["data"], "from a");
    EXPECT_EQ(call(b, {{"action", "LIST"}, {"namespace", "global"}, {"key", ""}}), Json::array());
    // Checks the stores themselves, so the result does not rest on what the handlers answered.
    EXPECT_TRUE(first.store.readJson(StorageNamespace::global, QStringLiteral("k")));
    EXPECT_FALSE(second.store.readJson(StorageNamespace::global, QStringLiteral("k")));

    // The platform, the stream sessions and the exit come from the context as well.
    EXPECT_EQ(call(a, {{"action", "GET_DEVICE_ID"}}), "11111111-1111-1111-1111-111111111111");
    EXPECT_EQ(call(b, {{"action", "GET_DEVICE_ID"}}), "22222222-2222-2222-2222-222222222222");
    // A keyHex and an ivHex of 32 hex digits each are enough for INIT_STREAM to open a session;
    // its streamId must then exist only in b's session registry.
    const Json stream =
        call(b, {{"action", "INIT_STREAM"},
                 {"payload", {{"assetId", "s"}, {"keyHex", std::string(32, '0')}, {"ivHex", std::string(32, '0')}}}});
    const QString streamId = toQString(stream.at("streamId").get<std::string>());
    EXPECT_TRUE(second.sessions.hasSession(streamId));
    EXPECT_FALSE(first.sessions.hasSession(streamId));
    // EXIT_APP through a leaves exactly one scheduled exit on first's doubles and none on
    // second's.
    EXPECT_EQ(call(a, {{"action", "EXIT_APP"}, {"payload", {{"code", 4}}}})["success"], true);
    EXPECT_EQ(first.scheduled.size(), 1u);
    EXPECT_TRUE(second.scheduled.empty());
}

TEST(HandlerContext, EachBridgeHasItsOwnHttpClientThatGoesAwayWithIt)
{
    HandlerDoubles doubles;
    // Made on the heap so the test can delete it and watch the client's lifetime.
    auto* page = new AppBridge(AppBridge::ScriptRunner {}, AppBridge::Callbacks {});
    AppBridge other(AppBridge::ScriptRunner {}, AppBridge::Callbacks {});
    HandlerContext standard(*page, doubles.services());
    // The third argument overrides the time-outs; without it the defaults apply, which the
    // expectations below give as 30 s connect and 60 s receive.
    HandlerContext quick(other, doubles.services(), {.connect = 2000ms, .receive = 300ms});

    EXPECT_EQ(standard.http.connectTimeout(), 30'000ms);
    EXPECT_EQ(standard.http.receiveTimeout(), 60'000ms);
    EXPECT_EQ(quick.http.connectTimeout(), 2000ms);
    EXPECT_EQ(quick.http.receiveTimeout(), 300ms);
    EXPECT_NE(&standard.http, &quick.http);
    EXPECT_EQ(standard.http.parent(), page);
    EXPECT_EQ(&standard.page, page);

    // A QPointer turns null when its QObject is destroyed, so the check shows the client went with
    // its parent page without touching a dangling pointer.
    const QPointer<AppDio> client(&standard.http);
    delete page;
    EXPECT_TRUE(client.isNull());
}
