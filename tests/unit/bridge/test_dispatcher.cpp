/*
 * Tests the bridge's dispatch path from the page's argument list to the answer it gets back. The
 * first test checks the dispatch table row of every action in the enumeration against the lists
 * below. The fixture tests drive call and callAction and check the outcome, the fixture's recorded
 * callbacks and the log lines a LogCapture collects. The last tests check the exact script
 * AppBridge::pushScript builds, and that pushToPage runs it through the given runner and reports
 * the runner's failure.
 */
#include "bridge/bridge_actions.h"
#include "bridge_fixture.h"

#include <algorithm>
#include <span>
#include <string_view>

using namespace appshell;
using namespace appshell::test;

namespace {
// The actions the protocol step takes (every other one has a handler in the table), written out
// as the page sends them; the whole list of actions comes from the enumeration
// (allBridgeActions), whose wire texts test_bridge_actions.cpp checks.
const char* const kProtocolActions[] = {"READY", "NAVIGATE", "CLOSE", "ERROR"};
// The handlers that never decode the message: it holds nothing they need.
const char* const kUndecodedActions[] = {
    "BATCH_READ",
    "GET_DEVICE_ID",
    "GET_DEVICE_INFO",
    "GET_APP_VERSION",
    "GET_BUILD_NUMBER",
    "GET_DEVICE_TYPE",
    "GET_FIXED_PROJECT_ID",
    "GET_LOCAL_SERVER_URL",
    "GET_SYSTEM_UPTIME",
    "GET_AVAILABLE_STORAGE_MB",
    "GET_DISPLAY_COUNT",
    "GET_MONITOR_DIAGONAL_INCHES",
    "ENABLE_WAKELOCK",
    "DISABLE_WAKELOCK",
    "GET_NETWORK_ADDRESSES",
    "REQUEST_IN_APP_REVIEW",
    "GET_SAFE_AREA_INSETS",
    "GET_APP_SUPPORT_DIR",
    "START_FCM_LISTENERS",
    "GET_FCM_TOKEN",
    "GET_INITIAL_FCM_MESSAGE",
    "GET_APP_LINK",
    "OPEN_WEBVIEW",
};

// Compares by text rather than by pointer, since each const char* element is compared with the
// string_view's contents; the search is linear, which is fine for these short lists.
bool listed(std::span<const char* const> list, std::string_view text)
{
    return std::find(list.begin(), list.end(), text) != list.end();
}

using Dispatcher = BridgeFixture;
}  // namespace

// Checks each action in both directions. A protocol action must have no handler, and a routed
// action must have one. Among routed rows, only SAVE and DELETE answer null, only
// SET_SYSTEM_UI_OVERLAY_STYLE has a before step, and Decode::none holds exactly for the undecoded
// list.
TEST(DispatchTable, EveryActionHasItsRowAndOnlySaveAndDeleteAnswerNull)
{
    // The lists below name actions the page may send: a misspelt entry would test nothing.
    for (const char* wire : kProtocolActions)
        EXPECT_TRUE(bridgeActionFromWire(wire)) << wire;
    // A name that bridgeActionFromWire rejects would never match a wire text in the loop below, so
    // its listed checks would silently pass.
    for (const char* wire : kUndecodedActions)
        EXPECT_TRUE(bridgeActionFromWire(wire)) << wire;

    // The table and the protocol step share the actions between them.
    for (const BridgeActionFromSdk action : allBridgeActions()) {
        const std::string_view wire = wireText(action);
        const dispatch_table::Row& row = dispatch_table::row(action);
        // Membership in kProtocolActions alone decides whether the row must carry a handler; for
        // protocol actions the row's other fields go unchecked.
        const bool routed = !listed(kProtocolActions, wire);
        EXPECT_EQ(row.handler != nullptr, routed) << wire;
        if (!routed)
            continue;
        const bool answersNull = row.answer == dispatch_table::Answer::null;
        EXPECT_EQ(answersNull, wire == "SAVE" || wire == "DELETE") << wire;
        EXPECT_EQ(row.before != nullptr, wire == "SET_SYSTEM_UI_OVERLAY_STYLE") << wire;
        EXPECT_EQ(row.decode == dispatch_table::Decode::none, listed(kUndecodedActions, wire)) << wire;
    }
}

// Only the first argument counts. A missing, non-map or null first argument answers null without
// logging. A map, or text holding a map's JSON, is dispatched, and any later arguments are
// ignored. Text that parses to anything but a map or null fails, and so does unparsable text. An
// action that is not text also fails.
TEST_F(Dispatcher, EntryStepsAnswerNullOrFail)
{
    struct Case {
        const char* args;
        std::optional<const char*> answer;  // JSON text, or nullopt when the call fails
    };
    const Case cases[] = {
        {"[]", "null"},
        {"{}", "null"},  // not an argument list at all
        {"[null]", "null"},
        {"[5]", "null"},
        {"[[{\"action\":\"GET_DEVICE_TYPE\"}]]", "null"},
        {"[\"null\"]", "null"},  // a text whose JSON is null
        {"[{\"action\":\"GET_DEVICE_TYPE\"}]", "\"desktop\""},
        {"[\"{\\\"action\\\":\\\"GET_DEVICE_TYPE\\\"}\"]", "\"desktop\""},  // the same call as text
        {"[{\"action\":\"GET_DEVICE_TYPE\"}, \"ignored\"]", "\"desktop\""},
        {"[\"{not json\"]", std::nullopt},
        {"[\"[1,2]\"]", std::nullopt},
        {"[\"42\"]", std::nullopt},
        {"[{\"action\":42}]", std::nullopt},
        {"[{\"action\":[\"GET_DEVICE_TYPE\"]}]", std::nullopt},
        // A field of the wrong type fails a routed action that decodes the message...
        {"[{\"action\":\"HAPTIC_FEEDBACK\",\"headers\":{\"a\":1}}]", std::nullopt},
        // ...but not one whose handler takes no message.
        {"[{\"action\":\"GET_DEVICE_TYPE\",\"headers\":{\"a\":1}}]", "\"desktop\""},
    };
    // Every case here, failing ones included, must leave the log empty; the check after the loop
    // enforces this.
    LogCapture log;
    for (const Case& c : cases) {
        const Outcome out = call(Json::parse(c.args));
        if (c.answer) {
            ASSERT_TRUE(out.answer) << c.args << " failed: " << out.failure.value_or("");
            EXPECT_EQ(*out.answer, Json::parse(*c.answer)) << c.args;
        } else {
            EXPECT_TRUE(out.failure) << c.args << " answered " << out.answer->dump();
        }
    }
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();
}

// The fixture records each shell callback: readyCalls counts READY, and navigations, closes and
// sdkErrors keep what each call handed over, in order.
TEST_F(Dispatcher, ProtocolActionsReachTheShellCallbacks)
{
    LogCapture log;
    EXPECT_EQ(callAction({{"action", "READY"}}).answer, Json(nullptr));
    EXPECT_EQ(readyCalls, 1);

    // A text payload becomes the route. A map payload is passed on unchanged, and a missing
    // payload gives {"route": null}.
    EXPECT_EQ(callAction({{"action", "NAVIGATE"}, {"payload", "/settings"}}).answer, Json(nullptr));
    EXPECT_EQ(callAction({{"action", "NAVIGATE"}, {"payload", {{"route", "/a"}, {"sdkId", "s"}}}}).answer,
              Json(nullptr));
    EXPECT_EQ(callAction({{"action", "NAVIGATE"}}).answer, Json(nullptr));
    ASSERT_EQ(navigations.size(), 3u);
    EXPECT_EQ(navigations[0], Json({{"route", "/settings"}}));
    EXPECT_EQ(navigations[1], Json({{"route", "/a"}, {"sdkId", "s"}}));
    EXPECT_EQ(navigations[2], Json({{"route", nullptr}}));

    // The top-level reason wins over the payload's. The payload's reason is used when there is no
    // top-level one, and a non-map payload gives no reason.
    callAction({{"action", "CLOSE"}, {"reason", "done"}, {"payload", {{"reason", "other"}}}});
    callAction({{"action", "CLOSE"}, {"payload", {{"reason", "from payload"}}}});
    callAction({{"action", "CLOSE"}, {"payload", "not a map"}});
    EXPECT_EQ(closes, (std::vector<std::optional<std::string>> {"done", "from payload", std::nullopt}));

    // The error text is looked up top-level first, then in the payload, and falls back to "Unknown
    // error". Each ERROR also logs an SDK ERROR line after its receipt line.
    callAction({{"action", "ERROR"}, {"error", "boom"}});
    callAction({{"action", "ERROR"}, {"payload", {{"error", "in payload"}}}});
    callAction({{"action", "ERROR"}});
    EXPECT_EQ(sdkErrors, (std::vector<std::string> {"boom", "in payload", "Unknown error"}));

    EXPECT_EQ(log.bodies(), QStringList({
                                "BridgeProto [DBG] Bridge ← READY",
                                "BridgeProto [DBG] Bridge ← NAVIGATE",
                                "BridgeProto [DBG] Bridge ← NAVIGATE",
                                "BridgeProto [DBG] Bridge ← NAVIGATE",
                                "BridgeProto [DBG] Bridge ← CLOSE",
                                "BridgeProto [DBG] Bridge ← CLOSE",
                                "BridgeProto [DBG] Bridge ← CLOSE",
                                "BridgeProto [DBG] Bridge ← ERROR",
                                "Bridge [ERR] SDK ERROR: boom",
                                "BridgeProto [DBG] Bridge ← ERROR",
                                "Bridge [ERR] SDK ERROR: in payload",
                                "BridgeProto [DBG] Bridge ← ERROR",
                                "Bridge [ERR] SDK ERROR: Unknown error",
                            }));

    // The same call as JSON text reaches the same callback.
    log.clear();
    // The READY call passed as JSON text must take the same path as the map, adding one more ready
    // call and one receipt line.
    EXPECT_EQ(call(Json::array({Json(R"({"action":"READY"})")})).answer, Json(nullptr));
    EXPECT_EQ(readyCalls, 2);
    EXPECT_EQ(log.bodies(), QStringList {"BridgeProto [DBG] Bridge ← READY"});
}

// Every case answers null and none reaches sdkErrors. Action names are case-sensitive, so "ready"
// is unknown, and a missing action is logged as an empty name. Url and path values are appended to
// the receipt line. A mistyped headers field fails before even the receipt line is logged.
TEST_F(Dispatcher, UnknownUnroutedAndMalformedProtocolCalls)
{
    struct Case {
        Json message;
        QStringList logs;
    };
    const Case cases[] = {
        {{{"action", "ready"}}, {"BridgeProto [DBG] Bridge ← ready", "BridgeProto [WRN] Unknown action: ready"}},
        {{{"action", "get_device_type"}},
         {"BridgeProto [DBG] Bridge ← get_device_type", "BridgeProto [WRN] Unknown action: get_device_type"}},
        {Json::object(), {"BridgeProto [DBG] Bridge ← ", "BridgeProto [WRN] Unknown action: "}},
        {{{"action", "NOPE"}, {"url", "https://u/"}, {"path", "global/k"}},
         {"BridgeProto [DBG] Bridge ← NOPE https://u/ global/k", "BridgeProto [WRN] Unknown action: NOPE"}},
        {{{"action", "ERROR"}, {"payload", {{"error", 7}}}},
         {"BridgeProto [DBG] Bridge ← ERROR",
          "BridgeProto [ERR] Error processing message: type 'number' is not a subtype of type 'String?' of 'error'"}},
        {{{"action", "ERROR"}, {"headers", {{"x", 1}}}},
         {"BridgeProto [ERR] Error processing message: type 'number' is not a subtype of type 'String' of "
          "'headers.x'"}},
    };
    for (const Case& c : cases) {
        // The page may send the call map itself or its JSON text: both end the same way.
        for (const Json& argument : {c.message, Json(c.message.dump())}) {
            LogCapture log;
            const Outcome out = call(Json::array({argument}));
            EXPECT_EQ(out.answer, Json(nullptr)) << argument.dump();
            EXPECT_EQ(log.bodies(), c.logs) << argument.dump();
        }
    }
    EXPECT_TRUE(sdkErrors.empty());
}

// The before step passes navColor to the shell before the handler runs; a missing payload passes
// nullopt, and both calls answer {"success": true}.
TEST_F(Dispatcher, OverlayStyleHandsNavColorOverBeforeTheHandler)
{
    EXPECT_EQ(callAction({{"action", "SET_SYSTEM_UI_OVERLAY_STYLE"}, {"payload", {{"navColor", "#112233"}}}}).answer,
              Json({{"success", true}}));
    EXPECT_EQ(callAction({{"action", "SET_SYSTEM_UI_OVERLAY_STYLE"}}).answer, Json({{"success", true}}));
    EXPECT_EQ(navColors, (std::vector<std::optional<std::string>> {"#112233", std::nullopt}));

    // A payload that is no map, or a navColor that is no text, fails the call before the handler.
    ui.style.reset();
    LogCapture log;
    for (const Json& payload : {Json("dark"), Json({{"navColor", 5}})}) {
        const Outcome out = callAction({{"action", "SET_SYSTEM_UI_OVERLAY_STYLE"}, {"payload", payload}});
        EXPECT_TRUE(out.failure) << payload.dump();
    }
    // The style stays unset and navColors keeps its two entries. Together these show that neither
    // failing payload reached the handler or recorded a colour.
    EXPECT_FALSE(ui.style);
    EXPECT_EQ(navColors.size(), 2u);
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST(AppBridge, PushScriptIsExact)
{
    const Json message = {{"action", "APP_LINK_RECEIVED"}, {"payload", {{"url", "x://a\"b\nc"}}}};
    const QString json = QString::fromUtf8(R"({"action":"APP_LINK_RECEIVED","payload":{"url":"x://a\"b\nc"}})");
    EXPECT_EQ(AppBridge::pushScript(message),
              "        if (window.SdkReceiveMessage) {\n          window.SdkReceiveMessage(" + json
                  + ");\n        } else {\n          window.postMessage(" + json + ", '*');\n        }\n      ");
}

namespace {
// Records the script before deciding to throw, so a failing push still appears in scripts. Any
// script containing FAIL throws AppError.
QCoro::Task<> recordScript(QStringList* scripts, QString script)
{
    scripts->push_back(script);
    if (script.contains(QStringLiteral("FAIL")))
        throw AppError("evaluation failed");
    co_return;
}
}  // namespace

TEST(AppBridge, PushToPageRunsTheScriptAndReportsItsFailure)
{
    QStringList scripts;
    std::vector<Json> tapped;
    AppBridge bridge([&scripts](QString script) { return recordScript(&scripts, std::move(script)); }, {});
    // The tap receives each pushed message; the last check shows it does so even when running the
    // script fails.
    bridge.setPushTap([&tapped](const Json& m) { tapped.push_back(m); });

    test::run(bridge.pushToPage({{"action", "E"}, {"received", 1}}));
    ASSERT_EQ(scripts.size(), 1);
    // The runner received exactly the text pushScript builds for the same message.
    EXPECT_EQ(scripts[0], AppBridge::pushScript({{"action", "E"}, {"received", 1}}));
    // The AppError thrown by the runner propagates out of pushToPage through test::run.
    EXPECT_THROW(test::run(bridge.pushToPage({{"action", "FAIL"}})), AppError);
    EXPECT_EQ(tapped.size(), 2u);
}
