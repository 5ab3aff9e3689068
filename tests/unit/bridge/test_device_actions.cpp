// Every device action's answers and log lines, one row per case, each on fresh doubles.
#include "bridge_fixture.h"
#include "build_settings.h"

using namespace appshell;
using namespace appshell::test;

namespace {

// Adds helpers that install a synchronous handler on a named method channel. A row can make the
// native side answer, refuse with a NativeChannelError, or fail with some other exception.
class DeviceActions : public BridgeFixture {
public:
    // The native side of `channel` answers `value` and records what it was asked.
    void answerOn(const char* channel, Json value)
    {
        // The value is captured by copy, so every call gets the same JSON. The method and argument
        // are recorded before the answer is returned.
        channels.setSyncHandler(channel, [this, value](const std::string& method, const Json& arg) {
            channelCalls.push_back({method, arg});
            return value;
        });
    }
    // The rows expect this refusal to be logged as "code: message" under the action's own tag,
    // with the action's fallback value as the answer.
    void nativeErrorOn(const char* channel)
    {
        channels.setSyncHandler(
            channel, [](const std::string&, const Json&) -> Json { throw NativeChannelError("E_NATIVE", "refused"); });
    }
    // Any exception that is not a NativeChannelError is expected to be logged under Bridge,
    // prefixed with the action's wire text.
    void failureOn(const char* channel)
    {
        channels.setSyncHandler(
            channel, [](const std::string&, const Json&) -> Json { throw std::runtime_error("codec broke"); });
    }

    // Only handlers installed through answerOn fill this list, in call order.
    std::vector<std::pair<std::string, Json>> channelCalls;
};

// A row runs in this order: arrange runs on a fresh fixture; if answer or failure is set, the
// message is dispatched and checked; then verify runs.
struct Case {
    const char* name;
    Json message;
    std::function<void(DeviceActions&)> arrange;
    const char* answer;   // JSON text; nullptr when the call must fail
    const char* failure;  // the failure text when it fails
    QStringList logs;     // every line logged during the call, without its time stamp
    // These are optional extra checks. A row with neither answer nor failure relies on them alone.
    std::function<void(DeviceActions&)> verify = {};
};

// Builds {"action": action} and adds "payload" only when one is given. The null default therefore
// means the key is absent, not present as null.
Json msg(const char* action, Json payload = nullptr)
{
    Json m = {{"action", action}};
    if (!payload.is_null())
        m["payload"] = std::move(payload);
    return m;
}

// The arrange step for rows that use the doubles as they are.
const auto nothing = [](DeviceActions&) {};
// The app-link service would open any URL: the scheme check must come before it.
const auto opensAnything = [](DeviceActions& t) {
    // Both the check and the open say yes, so any refusal in the rows that use this comes from the
    // scheme check.
    t.browserOpener = {.canOpenInBrowser = [] { return true; },
                       .openInBrowser = [](QUrl) -> QCoro::Task<bool> { co_return true; }};
};

// QHostAddress parses each text, so a list can mix IPv4 and IPv6 forms under the same interface
// name.
QList<InterfaceAddress> addresses(std::initializer_list<std::pair<const char*, const char*>> list)
{
    QList<InterfaceAddress> out;
    for (const auto& [name, address] : list)
        out.push_back({QString::fromLatin1(name), QHostAddress(QString::fromLatin1(address))});
    return out;
}

// Each row runs on its own fixture instance, because gtest builds a new fixture for every
// parameter.
const Case kCases[] = {
    // --- identity and build ---
    {"DeviceType", msg("GET_DEVICE_TYPE"), nothing, R"("desktop")", nullptr, {}},
    {"DeviceIdFromFirmware",
     msg("GET_DEVICE_ID"),
     [](DeviceActions& t) { t.platform.uuid = " 4C4C4544-0051-3010-8052-B4C04F4E4C32 \n"; },
     R"("4c4c4544-0051-3010-8052-b4c04f4e4c32")",
     nullptr,
     {}},
    {"DeviceIdPlaceholderFallsBackToMachineId",
     msg("GET_DEVICE_ID"),
     [](DeviceActions& t) {
         // An all-zero firmware UUID is treated as no id. The answer comes from deviceInfo's
         // deviceId, lower-cased from ABCDEF0123 to abcdef0123.
         t.platform.uuid = "00000000-0000-0000-0000-000000000000";
         t.platform.info = {{"deviceId", "ABCDEF0123"}};
     },
     R"("abcdef0123")",
     nullptr,
     {}},
    {"DeviceIdAllOnesLowerCaseFallsBack",
     msg("GET_DEVICE_ID"),
     [](DeviceActions& t) {
         // The all-ones UUID is a placeholder too, so the row expects "m1" from deviceInfo, which
         // is already lower case.
         t.platform.uuid = "ffffffff-ffff-ffff-ffff-ffffffffffff";
         t.platform.info = {{"deviceId", "m1"}};
     },
     R"("m1")",
     nullptr,
     {}},
    {"DeviceIdUnreadableFirmwareFallsBack",
     msg("GET_DEVICE_ID"),
     [](DeviceActions& t) {
         // uuid stays unset here, so productUuid gives nullopt. The id falls back to deviceInfo's
         // "M2", answered as "m2".
         t.platform.info = {{"deviceId", "M2"}};
     },
     R"("m2")",
     nullptr,
     {}},
    {"DeviceIdMissingFails",
     msg("GET_DEVICE_ID"),
     [](DeviceActions& t) { t.platform.uuid = "  "; },
     nullptr,
     "Failed to retrieve device ID on linux",
     {}},
    {"DeviceIdUnreadableInfoFails",
     msg("GET_DEVICE_ID"),
     [](DeviceActions& t) { t.platform.infoError = "no info"; },
     nullptr,
     "Failed to retrieve device ID on linux",
     {}},
    {"DeviceInfoAddsPlatform",
     msg("GET_DEVICE_INFO"),
     [](DeviceActions& t) {
         // Every key of the platform's info is kept, and a "platform" key is added with the
         // platform name.
         t.platform.info = {{"computerName", "box"}, {"deviceId", "m"}};
     },
     R"({"computerName":"box","deviceId":"m","platform":"linux"})",
     nullptr,
     {}},
    {"DeviceInfoThatCannotBeEncoded",
     msg("GET_DEVICE_INFO"),
     [](DeviceActions& t) {
         // The byte 0xff makes the text invalid UTF-8. Encoding the info fails and is logged, and
         // the answer falls back to the platform key alone.
         t.platform.info = {{"computerName", "bad\xff"}};
     },
     R"({"platform":"linux"})",
     nullptr,
     {"App [ERR] Failed to encode device info: [json.exception.type_error.316] invalid UTF-8 byte at index 3: 0xFF"}},
    {"DeviceInfoUnreadableFails",
     msg("GET_DEVICE_INFO"),
     [](DeviceActions& t) { t.platform.infoError = "no uname"; },
     nullptr,
     "no uname",
     {}},
    {"AppVersion",
     msg("GET_APP_VERSION"),
     nothing,
     nullptr,
     nullptr,
     {},
     [](DeviceActions& t) {
         // The expected text comes from the build settings, so it is compared here in verify
         // instead of as a fixed JSON text in the row.
         EXPECT_EQ(t.callAction(msg("GET_APP_VERSION")).answer, Json(std::string(build::version)));
     }},
    {"BuildNumber",
     msg("GET_BUILD_NUMBER"),
     nothing,
     nullptr,
     nullptr,
     {},
     [](DeviceActions& t) {
         // The build number is checked in verify for the same reason, against build::buildNumber.
         EXPECT_EQ(t.callAction(msg("GET_BUILD_NUMBER")).answer, Json(std::string(build::buildNumber)));
     }},
    {"LocalServerUrlBeforeTheServerStarted", msg("GET_LOCAL_SERVER_URL"), nothing, "null", nullptr, {}},
    {"LocalServerUrl",
     msg("GET_LOCAL_SERVER_URL"),
     [](DeviceActions& t) { t.localServerUrl = [] { return std::optional<QString>("https://localhost:43121"); }; },
     R"("https://localhost:43121")",
     nullptr,
     {}},
    {"AppSupportDir",
     msg("GET_APP_SUPPORT_DIR"),
     nothing,
     nullptr,
     nullptr,
     {},
     [](DeviceActions& t) {
         // The path depends on the temporary directory, so it is built at run time. The answer
         // wraps it with success true.
         EXPECT_EQ(t.callAction(msg("GET_APP_SUPPORT_DIR")).answer,
                   Json({{"success", true}, {"path", toStd(t.appSupportDir)}}));
     }},

    // --- uptime ---
    {"Uptime",
     msg("GET_SYSTEM_UPTIME"),
     [](DeviceActions& t) { t.platform.uptime = 86'400'123; },
     "86400123",
     nullptr,
     {}},
    {"UptimeFailure",
     msg("GET_SYSTEM_UPTIME"),
     [](DeviceActions& t) { t.platform.uptimeError = "no clock"; },
     "0",
     nullptr,
     {"Uptime [ERR] getSystemUptime: no clock"}},

    // --- device channel ---
    {"DisplayCountWithoutChannel",
     msg("GET_DISPLAY_COUNT"),
     nothing,
     "1",
     nullptr,
     {"Device [WRN] device_security_channel not available on this platform"}},
    {"StorageWithoutChannel",
     msg("GET_AVAILABLE_STORAGE_MB"),
     nothing,
     "-1",
     nullptr,
     {"Device [WRN] device_security_channel not available on this platform"}},
    {"MonitorWithoutChannel",
     msg("GET_MONITOR_DIAGONAL_INCHES"),
     nothing,
     "-1.0",
     nullptr,
     {"Device [WRN] device_security_channel not available on this platform"}},
    {"DisplayCount",
     msg("GET_DISPLAY_COUNT"),
     [](DeviceActions& t) { t.answerOn(kDeviceSecurityChannel, 3); },
     "3",
     nullptr,
     {"Device [INF] Display count: 3"},
     [](DeviceActions& t) {
         // Exactly one channel call is made: method getDisplayCount with a null argument.
         ASSERT_EQ(t.channelCalls.size(), 1u);
         EXPECT_EQ(t.channelCalls[0].first, "getDisplayCount");
         EXPECT_EQ(t.channelCalls[0].second, Json(nullptr));
     }},
    {"DisplayCountNull",
     msg("GET_DISPLAY_COUNT"),
     [](DeviceActions& t) { t.answerOn(kDeviceSecurityChannel, nullptr); },
     "1",
     nullptr,
     {"Device [INF] Display count: null"}},
    {"Storage",
     msg("GET_AVAILABLE_STORAGE_MB"),
     [](DeviceActions& t) { t.answerOn(kDeviceSecurityChannel, 20480); },
     "20480",
     nullptr,
     {"Device [INF] Available storage: 20480MB"}},
    {"Monitor",
     msg("GET_MONITOR_DIAGONAL_INCHES"),
     [](DeviceActions& t) { t.answerOn(kDeviceSecurityChannel, 23.84); },
     "23.84",
     nullptr,
     {"Device [INF] Monitor diagonal: 23.8\""}},
    {"MonitorNull",
     msg("GET_MONITOR_DIAGONAL_INCHES"),
     [](DeviceActions& t) { t.answerOn(kDeviceSecurityChannel, nullptr); },
     "-1.0",
     nullptr,
     {"Device [INF] Monitor diagonal: null\""}},
    {"StorageNativeError",
     msg("GET_AVAILABLE_STORAGE_MB"),
     [](DeviceActions& t) { t.nativeErrorOn(kDeviceSecurityChannel); },
     "-1",
     nullptr,
     {"Device [ERR] Failed to get available storage: E_NATIVE: refused"}},
    {"DisplayCountNativeError",
     msg("GET_DISPLAY_COUNT"),
     [](DeviceActions& t) { t.nativeErrorOn(kDeviceSecurityChannel); },
     "1",
     nullptr,
     {"Device [ERR] Failed to get display count: E_NATIVE: refused"}},
    {"MonitorNativeError",
     msg("GET_MONITOR_DIAGONAL_INCHES"),
     [](DeviceActions& t) { t.nativeErrorOn(kDeviceSecurityChannel); },
     "-1.0",
     nullptr,
     {"Device [ERR] Failed to get monitor size: E_NATIVE: refused"}},
    {"DisplayCountOtherFailure",
     msg("GET_DISPLAY_COUNT"),
     [](DeviceActions& t) { t.failureOn(kDeviceSecurityChannel); },
     "1",
     nullptr,
     {"Bridge [ERR] GET_DISPLAY_COUNT: codec broke"}},
    {"MonitorAnswerOfWrongType",
     msg("GET_MONITOR_DIAGONAL_INCHES"),
     [](DeviceActions& t) { t.answerOn(kDeviceSecurityChannel, "big"); },
     "-1.0",
     nullptr,
     {"Bridge [ERR] GET_MONITOR_DIAGONAL_INCHES: type 'string' is not a subtype of type 'double?'"}},

    // --- wake lock and full screen ---
    {"WakelockWithoutChannel",
     msg("ENABLE_WAKELOCK"),
     nothing,
     R"({"success":false})",
     nullptr,
     {"Wakelock [WRN] wakelock_channel not available on this platform"}},
    {"WakelockEnabled",
     msg("ENABLE_WAKELOCK"),
     [](DeviceActions& t) { t.answerOn(kWakelockChannel, true); },
     R"({"success":true})",
     nullptr,
     {"Wakelock [OK ] Wakelock enabled (result=true)"},
     [](DeviceActions& t) { EXPECT_EQ(t.channelCalls.at(0).first, "enableWakelock"); }},
    {"WakelockDisabled",
     msg("DISABLE_WAKELOCK"),
     [](DeviceActions& t) { t.answerOn(kWakelockChannel, true); },
     R"({"success":true})",
     nullptr,
     {"Wakelock [INF] Wakelock disabled (result=true)"},
     [](DeviceActions& t) { EXPECT_EQ(t.channelCalls.at(0).first, "disableWakelock"); }},
    {"WakelockNonBooleanAnswer",
     msg("ENABLE_WAKELOCK"),
     [](DeviceActions& t) { t.answerOn(kWakelockChannel, 1); },
     R"({"success":false})",
     nullptr,
     {"Wakelock [OK ] Wakelock enabled (result=1)"}},
    {"WakelockNativeError",
     msg("DISABLE_WAKELOCK"),
     [](DeviceActions& t) { t.nativeErrorOn(kWakelockChannel); },
     R"({"success":false})",
     nullptr,
     {"Wakelock [ERR] Failed to disable wakelock: E_NATIVE: refused"}},
    {"WakelockOtherFailure",
     msg("ENABLE_WAKELOCK"),
     [](DeviceActions& t) { t.failureOn(kWakelockChannel); },
     R"({"success":false,"error":"codec broke"})",
     nullptr,
     {"Bridge [ERR] ENABLE_WAKELOCK: codec broke"}},
    {"Fullscreen",
     msg("SET_FULLSCREEN", {{"enabled", true}}),
     [](DeviceActions& t) { t.answerOn(kWindowChannel, true); },
     R"({"success":true})",
     nullptr,
     {"Window [INF] setFullscreen(true) → true"},
     [](DeviceActions& t) {
         // The payload's "enabled" value is passed on unchanged as the channel argument.
         EXPECT_EQ(t.channelCalls.at(0).first, "setFullscreen");
         EXPECT_EQ(t.channelCalls.at(0).second, Json(true));
     }},
    {"FullscreenDefaultsToOff",
     msg("SET_FULLSCREEN"),
     [](DeviceActions& t) { t.answerOn(kWindowChannel, false); },
     R"({"success":false})",
     nullptr,
     {"Window [INF] setFullscreen(false) → false"},
     [](DeviceActions& t) { EXPECT_EQ(t.channelCalls.at(0).second, Json(false)); }},
    {"FullscreenWithoutChannel",
     msg("SET_FULLSCREEN", {{"enabled", true}}),
     nothing,
     R"({"success":false})",
     nullptr,
     {"Window [WRN] window_channel not available on this platform"}},
    {"FullscreenNativeError",
     msg("SET_FULLSCREEN"),
     [](DeviceActions& t) { t.nativeErrorOn(kWindowChannel); },
     R"({"success":false})",
     nullptr,
     {"Window [ERR] Failed to set fullscreen: E_NATIVE: refused"}},
    {"FullscreenWrongType",
     msg("SET_FULLSCREEN", {{"enabled", "yes"}}),
     nothing,
     R"({"success":false,"error":"type 'string' is not a subtype of type 'bool?' of 'enabled'"})",
     nullptr,
     {"Bridge [ERR] SET_FULLSCREEN: type 'string' is not a subtype of type 'bool?' of 'enabled'"}},

    // --- network addresses ---
    {"NetworkAddressesSkipLoopbackAndLinkLocal",
     msg("GET_NETWORK_ADDRESSES"),
     [](DeviceActions& t) {
         t.platform.addresses = addresses({{"lo", "127.0.0.1"},
                                           {"lo", "::1"},
                                           {"eth0", "169.254.10.2"},
                                           {"eth0", "fe80::1"},
                                           {"eth0", "192.168.1.20"},
                                           {"wlan0", "2001:db8::7"},
                                           {"wlan0", "10.0.0.5"}});
     },
     R"([{"interface":"eth0","address":"192.168.1.20","type":"IPv4"},)"
     R"({"interface":"wlan0","address":"2001:db8::7","type":"IPv6"},)"
     R"({"interface":"wlan0","address":"10.0.0.5","type":"IPv4"}])",
     nullptr,
     {}},
    {"NetworkAddressesLoopbackOnly",
     msg("GET_NETWORK_ADDRESSES"),
     [](DeviceActions& t) {
         // When only loopback addresses are left, the answer is an empty list and nothing is
         // logged.
         t.platform.addresses = addresses({{"lo", "127.0.0.1"}, {"lo", "::1"}});
     },
     "[]",
     nullptr,
     {}},
    {"NetworkAddressesFailure",
     msg("GET_NETWORK_ADDRESSES"),
     [](DeviceActions& t) { t.platform.addressError = "no netlink"; },
     "[]",
     nullptr,
     {"Network [ERR] getNetworkAddresses: no netlink"}},

    // --- in-app review ---
    {"ReviewRequested",
     msg("REQUEST_IN_APP_REVIEW"),
     nothing,
     R"({"success":true,"available":true})",
     nullptr,
     {"Bridge [INF] [Review] isAvailable=true", "Bridge [INF] [Review] Review dialog requested successfully"},
     [](DeviceActions& t) { EXPECT_EQ(t.review.requests, 1); }},
    {"ReviewUnavailable",
     msg("REQUEST_IN_APP_REVIEW"),
     [](DeviceActions& t) { t.review.available = false; },
     R"({"success":false,"available":false})",
     nullptr,
     {"Bridge [INF] [Review] isAvailable=false"},
     [](DeviceActions& t) { EXPECT_EQ(t.review.requests, 0); }},
    {"ReviewFailure",
     msg("REQUEST_IN_APP_REVIEW"),
     [](DeviceActions& t) { t.review.requestError = "store closed"; },
     R"({"success":false,"available":true,"error":"store closed"})",
     nullptr,
     {"Bridge [INF] [Review] isAvailable=true", "Bridge [ERR] [Review] requestReview error: store closed"}},
    {"ReviewOnLinux",
     msg("REQUEST_IN_APP_REVIEW"),
     [](DeviceActions& t) { t.inAppReview = t.nativeReview.get(); },
     R"({"success":false,"available":false})",
     nullptr,
     {"Bridge [INF] [Review] isAvailable=false"}},

    // --- system UI ---
    {"Orientations",
     msg("SET_PREFERRED_ORIENTATIONS", {{"orientations", {"portraitUp", "sideways", "landscapeLeft"}}}),
     nothing,
     R"({"success":true})",
     nullptr,
     {"Bridge [INF] SET_PREFERRED_ORIENTATIONS: [portraitUp, sideways, landscapeLeft]"},
     [](DeviceActions& t) {
         // "sideways" is not an orientation name. It appears in the log line with the rest but is
         // skipped, so only two values reach the system UI.
         EXPECT_EQ(t.ui.orientations, (QList<SystemUi::Orientation> {SystemUi::Orientation::portraitUp,
                                                                     SystemUi::Orientation::landscapeLeft}));
     }},
    {"OrientationsAbsent",
     msg("SET_PREFERRED_ORIENTATIONS"),
     nothing,
     R"({"success":true})",
     nullptr,
     {"Bridge [INF] SET_PREFERRED_ORIENTATIONS: []"},
     [](DeviceActions& t) { EXPECT_EQ(t.ui.orientations, QList<SystemUi::Orientation> {}); }},
    {"OrientationsNotTexts",
     msg("SET_PREFERRED_ORIENTATIONS", {{"orientations", {"portraitUp", 1}}}),
     nothing,
     R"({"success":false,"error":"type 'number' is not a subtype of type 'String' in 'orientations'"})",
     nullptr,
     {"Bridge [ERR] SET_PREFERRED_ORIENTATIONS: type 'number' is not a subtype of type 'String' in 'orientations'"},
     [](DeviceActions& t) { EXPECT_FALSE(t.ui.orientations); }},
    {"UiModeManual",
     msg("SET_SYSTEM_UI_MODE", {{"mode", "manual"}, {"overlays", {"bottom", "left", "top", "bottom"}}}),
     nothing,
     R"({"success":true})",
     nullptr,
     {"Bridge [INF] SET_SYSTEM_UI_MODE: mode=manual, overlays=[bottom, left, top, bottom]"},
     [](DeviceActions& t) {
         using O = SystemUi::Overlay;
         // In manual mode, "left" is dropped while both "bottom" entries are kept. The mode itself
         // is never set; only the overlays are passed on.
         EXPECT_EQ(t.ui.overlays, (QList<O> {O::bottom, O::top, O::bottom}));
         EXPECT_FALSE(t.ui.mode);
     }},
    {"UiModeManualWithoutOverlays",
     msg("SET_SYSTEM_UI_MODE", {{"mode", "manual"}, {"overlays", {"left"}}}),
     nothing,
     R"({"success":false,"error":"manual mode needs at least one of the overlays \"top\" and \"bottom\""})",
     nullptr,
     {"Bridge [ERR] SET_SYSTEM_UI_MODE: manual mode needs at least one of the overlays \"top\" and \"bottom\""}},
    {"UiModeImmersiveIgnoresOverlays",
     msg("SET_SYSTEM_UI_MODE", {{"mode", "immersiveSticky"}, {"overlays", {"top"}}}),
     nothing,
     R"({"success":true})",
     nullptr,
     {"Bridge [INF] SET_SYSTEM_UI_MODE: mode=immersiveSticky, overlays=[top]"},
     [](DeviceActions& t) {
         // A mode other than manual is set directly, and the overlay list is not passed to the UI
         // at all.
         EXPECT_EQ(t.ui.mode, SystemUi::Mode::immersiveSticky);
         EXPECT_FALSE(t.ui.overlays);
     }},
    {"UiModeDefault",
     msg("SET_SYSTEM_UI_MODE"),
     nothing,
     R"({"success":true})",
     nullptr,
     {"Bridge [INF] SET_SYSTEM_UI_MODE: mode=null, overlays=[]"},
     [](DeviceActions& t) { EXPECT_EQ(t.ui.mode, SystemUi::Mode::edgeToEdge); }},
    {"UiModeUnknownText",
     msg("SET_SYSTEM_UI_MODE", {{"mode", "Immersive"}}),
     nothing,
     R"({"success":true})",
     nullptr,
     {"Bridge [INF] SET_SYSTEM_UI_MODE: mode=Immersive, overlays=[]"},
     [](DeviceActions& t) { EXPECT_EQ(t.ui.mode, SystemUi::Mode::edgeToEdge); }},
    {"OverlayStyleDark",
     msg("SET_SYSTEM_UI_OVERLAY_STYLE", {{"brightness", "dark"}}),
     nothing,
     R"({"success":true})",
     nullptr,
     {"Bridge [INF] SET_SYSTEM_UI_OVERLAY_STYLE: brightness=dark"},
     [](DeviceActions& t) { EXPECT_EQ(t.ui.style, SystemUi::OverlayStyle::dark); }},
    {"OverlayStyleDefault",
     msg("SET_SYSTEM_UI_OVERLAY_STYLE"),
     nothing,
     R"({"success":true})",
     nullptr,
     {"Bridge [INF] SET_SYSTEM_UI_OVERLAY_STYLE: brightness=light"},
     [](DeviceActions& t) { EXPECT_EQ(t.ui.style, SystemUi::OverlayStyle::light); }},
    {"OverlayStyleWrongBrightness",
     msg("SET_SYSTEM_UI_OVERLAY_STYLE", {{"brightness", 1}}),
     nothing,
     R"({"success":false,"error":"type 'number' is not a subtype of type 'String?' of 'brightness'"})",
     nullptr,
     {"Bridge [ERR] SET_SYSTEM_UI_OVERLAY_STYLE: type 'number' is not a subtype of type 'String?' of 'brightness'"}},
    {"SafeAreaOnDesktop",
     msg("GET_SAFE_AREA_INSETS"),
     [](DeviceActions& t) { t.systemUi = &t.desktopUi; },
     R"({"top":0.0,"bottom":0.0,"left":0.0,"right":0.0})",
     nullptr,
     {}},
    {"SafeAreaInLogicalPixels",
     msg("GET_SAFE_AREA_INSETS"),
     [](DeviceActions& t) { t.ui.insets = {.top = 48, .bottom = 30, .left = 0, .right = 3, .devicePixelRatio = 2}; },
     R"({"top":24.0,"bottom":15.0,"left":0.0,"right":1.5})",
     nullptr,
     {}},
    {"SafeAreaFailure",
     msg("GET_SAFE_AREA_INSETS"),
     [](DeviceActions& t) { t.ui.insetsError = "no window"; },
     R"({"top":0.0,"bottom":0.0,"left":0.0,"right":0.0})",
     nullptr,
     {"Bridge [ERR] GET_SAFE_AREA_INSETS: no window"}},
    {"SafeAreaZeroRatio",
     msg("GET_SAFE_AREA_INSETS"),
     [](DeviceActions& t) { t.ui.insets = {.top = 10, .devicePixelRatio = 0}; },
     R"({"top":0.0,"bottom":0.0,"left":0.0,"right":0.0})",
     nullptr,
     {"Bridge [ERR] GET_SAFE_AREA_INSETS: invalid device pixel ratio 0.000000"}},
    {"HapticHeavy",
     msg("HAPTIC_FEEDBACK", {{"type", "heavy"}}),
     nothing,
     R"({"success":true})",
     nullptr,
     {},
     [](DeviceActions& t) { EXPECT_EQ(t.ui.haptics, QList<SystemUi::Haptic> {SystemUi::Haptic::heavy}); }},
    {"HapticDefault",
     msg("HAPTIC_FEEDBACK", {{"type", "buzz"}}),
     nothing,
     R"({"success":true})",
     nullptr,
     {},
     [](DeviceActions& t) { EXPECT_EQ(t.ui.haptics, QList<SystemUi::Haptic> {SystemUi::Haptic::medium}); }},
    {"HapticPayloadText",
     msg("HAPTIC_FEEDBACK", "light"),
     nothing,
     R"({"success":false,"error":"type 'string' is not a subtype of type 'Map<String, dynamic>?' of 'payload'"})",
     nullptr,
     {"Bridge [ERR] HAPTIC_FEEDBACK: type 'string' is not a subtype of type 'Map<String, dynamic>?' of 'payload'"}},

    // --- URL launching ---
    {"LaunchUrlMissing",
     msg("LAUNCH_URL", Json::object()),
     nothing,
     R"({"success":false,"error":"Missing \"url\" in payload"})",
     nullptr,
     {}},
    {"LaunchUrlNoPayload",
     msg("LAUNCH_URL"),
     nothing,
     R"({"success":false,"error":"Missing \"url\" in payload"})",
     nullptr,
     {}},
    {"LaunchUrlExternal",
     msg("LAUNCH_URL", {{"url", "mailto:someone@example.org"}}),
     nothing,
     R"({"success":true})",
     nullptr,
     {},
     [](DeviceActions& t) {
         // With no "mode" in the payload, the launch uses externalApplication. The mailto URL
         // passes the scheme gate and reaches the launcher exactly once.
         ASSERT_EQ(t.launcher.launched.size(), 1);
         EXPECT_EQ(t.launcher.launched[0].first, QUrl("mailto:someone@example.org"));
         EXPECT_EQ(t.launcher.launched[0].second, UrlLauncher::Mode::externalApplication);
     }},
    {"LaunchUrlRefused",
     msg("LAUNCH_URL", {{"url", "https://example.org/"}, {"mode", "platformDefault"}}),
     [](DeviceActions& t) { t.launcher.accept = false; },
     R"({"success":false})",
     nullptr,
     {},
     [](DeviceActions& t) { EXPECT_EQ(t.launcher.launched.at(0).second, UrlLauncher::Mode::platformDefault); }},
    {"LaunchUrlInAppNeedsHttp",
     msg("LAUNCH_URL", {{"url", "mailto:a@b.c"}, {"mode", "inAppWebView"}}),
     nothing,
     R"({"success":false,"error":"To use an in-app web view, you must provide an http(s) URL."})",
     nullptr,
     {"Bridge [ERR] LAUNCH_URL: To use an in-app web view, you must provide an http(s) URL."},
     [](DeviceActions& t) { EXPECT_TRUE(t.launcher.launched.isEmpty()); }},
    {"LaunchUrlInAppHttps",
     msg("LAUNCH_URL", {{"url", "https://a.test/x"}, {"mode", "inAppBrowserView"}}),
     nothing,
     R"({"success":true})",
     nullptr,
     {},
     [](DeviceActions& t) { EXPECT_EQ(t.launcher.launched.at(0).second, UrlLauncher::Mode::inAppBrowserView); }},
    {"LaunchUrlNotAUrl",
     msg("LAUNCH_URL", {{"url", "http://[::1"}}),
     nothing,
     R"({"success":false,"error":"Invalid URL: http://[::1"})",
     nullptr,
     {"Bridge [ERR] LAUNCH_URL: Invalid URL: http://[::1"},
     [](DeviceActions& t) { EXPECT_TRUE(t.launcher.launched.isEmpty()); }},
    {"LaunchUrlThroughAppLinks",
     msg("LAUNCH_URL", {{"url", "https://a.test/"}}),
     [](DeviceActions& t) {
         // The browser opener accepts the URL and then answers false. The launcher is never
         // reached, and that false becomes the answer.
         t.browserOpener = {.canOpenInBrowser = [] { return true; },
                            .openInBrowser = [](QUrl) -> QCoro::Task<bool> { co_return false; }};
     },
     R"({"success":false})",
     nullptr,
     {},
     [](DeviceActions& t) { EXPECT_TRUE(t.launcher.launched.isEmpty()); }},
    {"LaunchUrlAppLinksDeclines",
     msg("LAUNCH_URL", {{"url", "https://a.test/"}}),
     [](DeviceActions& t) {
         // When canOpenInBrowser says no, the URL goes on to the launcher, which accepts it.
         t.browserOpener = {.canOpenInBrowser = [] { return false; },
                            .openInBrowser = [](QUrl) -> QCoro::Task<bool> { co_return false; }};
     },
     R"({"success":true})",
     nullptr,
     {},
     [](DeviceActions& t) { EXPECT_EQ(t.launcher.launched.size(), 1); }},

    // Only web, mail, phone and the application's own schemes reach the desktop, by either path.
    {"LaunchUrlTel",
     msg("LAUNCH_URL", {{"url", "tel:+4930123456"}}),
     nothing,
     R"({"success":true})",
     nullptr,
     {},
     [](DeviceActions& t) { EXPECT_EQ(t.launcher.launched.at(0).first, QUrl("tel:+4930123456")); }},
    {"LaunchUrlUpperCaseHttps",
     msg("LAUNCH_URL", {{"url", "HTTPS://a.test/"}}),
     nothing,
     R"({"success":true})",
     nullptr,
     {},
     [](DeviceActions& t) { EXPECT_EQ(t.launcher.launched.size(), 1); }},
    {"LaunchUrlOwnScheme",
     msg("LAUNCH_URL", {{"url", "learnapp://course/7"}}),
     [](DeviceActions& t) { t.appUrlSchemes = {QStringLiteral("learnapp")}; },
     R"({"success":true})",
     nullptr,
     {},
     [](DeviceActions& t) { EXPECT_EQ(t.launcher.launched.at(0).first, QUrl("learnapp://course/7")); }},
    {"LaunchUrlOwnSchemeOfAnotherBuild",
     msg("LAUNCH_URL", {{"url", "learnapp://course/7"}}),
     nothing,
     R"({"success":false,"error":"URL scheme 'learnapp' is not allowed; LAUNCH_URL opens http, https, mailto and tel URLs"})",
     nullptr,
     {"Bridge [ERR] LAUNCH_URL: URL scheme 'learnapp' is not allowed; LAUNCH_URL opens http, https, mailto and tel "
      "URLs"},
     [](DeviceActions& t) { EXPECT_TRUE(t.launcher.launched.isEmpty()); }},
    {"LaunchUrlRefusesFile",
     msg("LAUNCH_URL", {{"url", "file:///etc/passwd"}}),
     opensAnything,
     R"({"success":false,"error":"URL scheme 'file' is not allowed; LAUNCH_URL opens http, https, mailto and tel URLs"})",
     nullptr,
     {"Bridge [ERR] LAUNCH_URL: URL scheme 'file' is not allowed; LAUNCH_URL opens http, https, mailto and tel URLs"},
     [](DeviceActions& t) { EXPECT_TRUE(t.launcher.launched.isEmpty()); }},
    {"LaunchUrlRefusesSmb",
     msg("LAUNCH_URL", {{"url", "smb://fileserver/share/x.exe"}}),
     opensAnything,
     R"({"success":false,"error":"URL scheme 'smb' is not allowed; LAUNCH_URL opens http, https, mailto and tel URLs"})",
     nullptr,
     {"Bridge [ERR] LAUNCH_URL: URL scheme 'smb' is not allowed; LAUNCH_URL opens http, https, mailto and tel URLs"},
     [](DeviceActions& t) { EXPECT_TRUE(t.launcher.launched.isEmpty()); }},
    {"LaunchUrlRefusesJavascript",
     msg("LAUNCH_URL", {{"url", "javascript:alert(1)"}}),
     opensAnything,
     R"({"success":false,"error":"URL scheme 'javascript' is not allowed; LAUNCH_URL opens http, https, mailto and tel URLs"})",
     nullptr,
     {"Bridge [ERR] LAUNCH_URL: URL scheme 'javascript' is not allowed; LAUNCH_URL opens http, https, mailto and tel "
      "URLs"},
     [](DeviceActions& t) { EXPECT_TRUE(t.launcher.launched.isEmpty()); }},
    {"LaunchUrlRefusesData",
     msg("LAUNCH_URL", {{"url", "data:text/html;base64,PGI+eDwvYj4="}}),
     opensAnything,
     R"({"success":false,"error":"URL scheme 'data' is not allowed; LAUNCH_URL opens http, https, mailto and tel URLs"})",
     nullptr,
     {"Bridge [ERR] LAUNCH_URL: URL scheme 'data' is not allowed; LAUNCH_URL opens http, https, mailto and tel URLs"},
     [](DeviceActions& t) { EXPECT_TRUE(t.launcher.launched.isEmpty()); }},
    {"LaunchUrlRefusesFtp",
     msg("LAUNCH_URL", {{"url", "ftp://files.example/x"}}),
     opensAnything,
     R"({"success":false,"error":"URL scheme 'ftp' is not allowed; LAUNCH_URL opens http, https, mailto and tel URLs"})",
     nullptr,
     {"Bridge [ERR] LAUNCH_URL: URL scheme 'ftp' is not allowed; LAUNCH_URL opens http, https, mailto and tel URLs"},
     [](DeviceActions& t) { EXPECT_TRUE(t.launcher.launched.isEmpty()); }},
    {"LaunchUrlRefusesVbscript",
     msg("LAUNCH_URL", {{"url", "vbscript:msgbox(1)"}}),
     opensAnything,
     R"({"success":false,"error":"URL scheme 'vbscript' is not allowed; LAUNCH_URL opens http, https, mailto and tel URLs"})",
     nullptr,
     {"Bridge [ERR] LAUNCH_URL: URL scheme 'vbscript' is not allowed; LAUNCH_URL opens http, https, mailto and tel "
      "URLs"},
     [](DeviceActions& t) { EXPECT_TRUE(t.launcher.launched.isEmpty()); }},
    {"LaunchUrlRefusesShellExecute",
     msg("LAUNCH_URL", {{"url", "ms-settings:privacy"}}),
     opensAnything,
     R"({"success":false,"error":"URL scheme 'ms-settings' is not allowed; LAUNCH_URL opens http, https, mailto and tel URLs"})",
     nullptr,
     {"Bridge [ERR] LAUNCH_URL: URL scheme 'ms-settings' is not allowed; LAUNCH_URL opens http, https, mailto and tel "
      "URLs"},
     [](DeviceActions& t) { EXPECT_TRUE(t.launcher.launched.isEmpty()); }},

    // --- exit ---
    {"ExitLongDelayIsCapped",
     msg("EXIT_APP", {{"delayMs", 120000}, {"code", 3}, {"reason", "update"}}),
     nothing,
     R"({"success":true,"delayMs":120000,"code":3})",
     nullptr,
     {},
     [](DeviceActions& t) {
         // The requested 120000 ms is capped to 60000 ms for the scheduled delay. The answer keeps
         // the requested value, and nothing ends until the test runs the scheduled step itself.
         ASSERT_EQ(t.scheduledDelays, std::vector<std::chrono::milliseconds> {std::chrono::milliseconds(60000)});
         EXPECT_TRUE(t.endedWith.empty());
         // The capture starts here, so only the lines logged by the deferred step are compared.
         LogCapture log;
         t.scheduled[0]();
         // The deferred step logs the requested delay and the reason, and only then ends the
         // process with the given code.
         EXPECT_EQ(log.bodies(),
                   QStringList {"Bridge [INF] EXIT_APP: terminating process (code=3, delayMs=120000, reason=update)"});
         EXPECT_EQ(t.endedWith, std::vector<int> {3});
     }},
    {"ExitNegativeDelayIsImmediate",
     msg("EXIT_APP", {{"delayMs", -5.9}, {"code", 2.7}}),
     nothing,
     R"({"success":true,"delayMs":-5,"code":2})",
     nullptr,
     {},
     [](DeviceActions& t) {
         // -5.9 becomes -5 and 2.7 becomes 2 in the answer and the log. A negative delay is
         // scheduled as 0 ms.
         ASSERT_EQ(t.scheduledDelays, std::vector<std::chrono::milliseconds> {std::chrono::milliseconds(0)});
         LogCapture log;
         t.scheduled[0]();
         // An absent reason is logged as an empty text after "reason=".
         EXPECT_EQ(log.bodies(),
                   QStringList {"Bridge [INF] EXIT_APP: terminating process (code=2, delayMs=-5, reason=)"});
         EXPECT_EQ(t.endedWith, std::vector<int> {2});
     }},
    {"ExitDefaults", msg("EXIT_APP"), nothing, R"({"success":true,"delayMs":0,"code":0})", nullptr, {}},
    {"ExitWrongTypeFailsTheCall",
     msg("EXIT_APP", {{"delayMs", "soon"}}),
     nothing,
     nullptr,
     "type 'string' is not a subtype of type 'num?' of 'delayMs'",
     {},
     [](DeviceActions& t) { EXPECT_TRUE(t.scheduled.empty()); }},
    {"ExitPayloadTextFailsTheCall",
     msg("EXIT_APP", "now"),
     nothing,
     nullptr,
     "type 'string' is not a subtype of type 'Map<String, dynamic>?' of 'payload'",
     {}},
};

// Combines the device fixture with a Case parameter, so each row gets fresh doubles and a fresh
// bridge.
class DeviceActionCases : public DeviceActions, public ::testing::WithParamInterface<Case> {};

TEST_P(DeviceActionCases, AnswersAndLogs)
{
    const Case& c = GetParam();
    // arrange runs before any dispatch. Service pointers it changes are picked up, because each
    // call builds its context from services() at that moment.
    c.arrange(*this);
    // Rows with neither answer nor failure skip the dispatch here and do all their checking in
    // verify.
    if (c.answer || c.failure) {
        // The capture spans only the call, so lines logged by arrange or verify are not compared.
        LogCapture log;
        const Outcome out = callAction(c.message);
        if (c.answer) {
            // ASSERT ends the row on an unexpected failure before the answer is dereferenced, and
            // prints the failure text.
            ASSERT_TRUE(out.answer) << "failed: " << out.failure.value_or("");
            // Both sides go through dumpJson, so number forms count: "-1.0" must come back as a
            // double and "-1" as an integer.
            EXPECT_EQ(dumpJson(*out.answer), dumpJson(Json::parse(c.answer)));
        } else {
            // On an unexpected answer, the message prints that answer. A failure text is compared
            // exactly.
            ASSERT_TRUE(out.failure) << "answered " << out.answer->dump();
            EXPECT_EQ(*out.failure, c.failure);
        }
        // The logs are compared in every dispatched row. An empty expected list means nothing may
        // be logged during the call.
        EXPECT_EQ(log.bodies(), c.logs);
    }
    if (c.verify)
        c.verify(*this);
}

// Row names become test names, so each one must be unique and made only of characters gtest
// accepts in a name.
INSTANTIATE_TEST_SUITE_P(All, DeviceActionCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace

TEST_F(DeviceActions, FixedProjectIdFollowsTheAppVariant)
{
    // The variant file is written into the fixture's temporary directory and loaded.
    // GET_FIXED_PROJECT_ID then reads from the same AppVariant object the context holds.
    const QString file = dir.filePath("app_variant.json");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"fixedProjectId":"proj-7","devServers":{}})");
    f.close();
    variant.loadFrom(file);
    EXPECT_EQ(callAction(msg("GET_FIXED_PROJECT_ID")).answer, Json("proj-7"));
    // After loading a file that does not exist, there is no fixed project id and the answer is
    // null.
    variant.loadFrom(dir.filePath("missing.json"));
    EXPECT_EQ(callAction(msg("GET_FIXED_PROJECT_ID")).answer, Json(nullptr));
}

TEST_F(DeviceActions, UnrelatedPayloadKeysDoNotDisturbNoMessageHandlers)
{
    // These handlers never decode the message, so fields of the wrong type do not matter.
    for (const char* action : {"GET_DEVICE_TYPE", "GET_DISPLAY_COUNT", "GET_SAFE_AREA_INSETS"}) {
        // A number for "url" and a text for "headers" would both fail message decoding. These
        // actions answer anyway.
        const Outcome out = callAction({{"action", action}, {"url", 5}, {"headers", "x"}});
        EXPECT_TRUE(out.answer) << action;
    }
}
