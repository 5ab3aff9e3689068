#include "bridge/dispatcher.h"

#include "bridge/app_bridge.h"
#include "bridge/bridge_protocol.h"
#include "bridge/device_actions.h"
#include "bridge/fs_actions.h"
#include "bridge/network_actions.h"
#include "bridge/storage_actions.h"
#include "bridge/system_ui_actions.h"
#include "common/errors.h"
#include "bridge/stream_actions.h"

namespace appshell {

namespace dispatch_table {
namespace {
namespace a = actions;
namespace fs = fs_actions;
namespace sa = storage_actions;
constexpr Unrouted unrouted;

// Compared in this order. A family of actions joins by replacing its `unrouted`.
const Row kRows[] = {
    {"READ", TakesMessage {&sa::read}},
    {"BATCH_READ", TakesReads {&sa::batchRead}},
    {"LIST", TakesMessage {&sa::list}},
    {"DART_HTTP_REQUEST", TakesMessage {&a::dartHttpRequest}},
    {"DOWNLOAD_FILE", TakesMessage {&a::downloadFile}},
    {"DELETE_FILE", TakesMessage {&fs::deleteFile}},
    {"SAVE_BASE64_FILE", TakesMessage {&a::saveBase64File}},
    {"SAVE_FILE_TO_DOWNLOADS", TakesMessage {&a::saveFileToDownloads}},
    {"INIT_STREAM", TakesMessage {&handleInitStream}},
    {"DISPOSE_STREAM", TakesMessage {&handleDisposeStream}},
    {"FETCH_DECRYPTED_SEGMENT", TakesMessage {&handleFetchDecryptedSegment}},
    {"DECRYPT_SEGMENT", TakesMessage {&handleDecryptSegment}},
    {"GET_DEVICE_ID", TakesNothing {&a::getDeviceId}},
    {"GET_DEVICE_INFO", TakesNothing {&a::getDeviceInfo}},
    {"GET_APP_VERSION", TakesNothing {&a::getAppVersion}},
    {"GET_BUILD_NUMBER", TakesNothing {&a::getBuildNumber}},
    {"GET_DEVICE_TYPE", TakesNothing {&a::getDeviceType}},
    {"GET_FIXED_PROJECT_ID", TakesNothing {&a::getFixedProjectId}},
    {"GET_LOCAL_SERVER_URL", TakesNothing {&a::getLocalServerUrl}},
    {"GET_SYSTEM_UPTIME", TakesNothing {&a::getSystemUptime}},
    {"GET_AVAILABLE_STORAGE_MB", TakesNothing {&a::getAvailableStorageMb}},
    {"GET_DISPLAY_COUNT", TakesNothing {&a::getDisplayCount}},
    {"GET_MONITOR_DIAGONAL_INCHES", TakesNothing {&a::getMonitorDiagonalInches}},
    {"RUN_COMMAND", TakesMessage {&fs::runCommand}},
    {"ENABLE_WAKELOCK", TakesNothing {&a::enableWakelock}},
    {"DISABLE_WAKELOCK", TakesNothing {&a::disableWakelock}},
    {"FILE_EXISTS", TakesMessage {&fs::fileExistsAction}},
    {"DIR_EXISTS", TakesMessage {&fs::dirExistsAction}},
    {"READ_SYSTEM_FILE", TakesMessage {&fs::readSystemFileAction}},
    {"GET_NETWORK_ADDRESSES", TakesNothing {&a::getNetworkAddresses}},
    {"CLEAR_PROJECT", TakesMessage {&sa::clearProject}},
    {"REQUEST_IN_APP_REVIEW", TakesNothing {&a::requestInAppReview}},
    {"SET_PREFERRED_ORIENTATIONS", TakesMessage {&a::setPreferredOrientations}},
    {"SET_SYSTEM_UI_MODE", TakesMessage {&a::setSystemUiMode}},
    {"SET_SYSTEM_UI_OVERLAY_STYLE", TakesMessage {&a::setSystemUiOverlayStyle}, Answer::handlers, &a::passNavColor},
    {"GET_SAFE_AREA_INSETS", TakesNothing {&a::getSafeAreaInsets}},
    {"HAPTIC_FEEDBACK", TakesMessage {&a::hapticFeedback}},
    {"LAUNCH_URL", TakesMessage {&a::launchUrl}},
    {"OPEN_WEBVIEW", unrouted},
    {"GET_APP_SUPPORT_DIR", TakesNothing {&a::getAppSupportDir}},
    {"DOWNLOAD_TO_PATH", TakesMessage {&a::downloadToPath}},
    {"EXTRACT_ZIP", TakesMessage {&fs::extractZip}},
    {"LIST_DIR", TakesMessage {&fs::listDir}},
    {"DELETE_PATH", TakesMessage {&fs::deletePath}},
    {"SPAWN_DETACHED_PROCESS", TakesMessage {&fs::spawnDetachedProcess}},
    {"EXIT_APP", TakesMessage {&a::exitApp}},
    {"SET_FULLSCREEN", TakesMessage {&a::setFullscreen}},
    {"GET_APP_LINK", unrouted},
    {"INIT_FIREBASE_APP", unrouted},
    {"INIT_LOCAL_NOTIFICATIONS", unrouted},
    {"REQUEST_NOTIFICATION_PERMISSION", unrouted},
    {"START_FCM_LISTENERS", unrouted},
    {"SUBSCRIBE_TO_TOPIC", unrouted},
    {"UNSUBSCRIBE_FROM_TOPIC", unrouted},
    {"GET_FCM_TOKEN", unrouted},
    {"GET_INITIAL_FCM_MESSAGE", unrouted},
    {"SHOW_LOCAL_NOTIFICATION", unrouted},
    {"SAVE", TakesMessage {&sa::save}, Answer::null},
    {"DELETE", TakesMessage {&sa::remove}, Answer::null},
};
}  // namespace

std::span<const Row> rows() { return kRows; }
}  // namespace dispatch_table

namespace {
using namespace dispatch_table;

// The call's map, or nullopt when the call answers null without further ado.
std::optional<Json> callMap(const Json& argument)
{
    if (argument.is_object())
        return argument;
    if (!argument.is_string())
        return std::nullopt;
    auto parsed = parseJson(argument.get_ref<const std::string&>());
    if (!parsed)
        throw FormatError("Invalid JSON in the call's argument");
    if (parsed->is_null())
        return std::nullopt;
    if (!parsed->is_object())
        throw TypeError(typeMismatch(*parsed, "Map<String, dynamic>?"));
    return std::move(*parsed);
}

const Row* findRow(std::string_view action)
{
    for (const Row& row : rows())
        if (row.wire == action)
            return &row;
    return nullptr;
}

QCoro::Task<Json> runRow(const Row& row, AppBridge& bridge, Json call)
{
    if (row.before)
        row.before(bridge, call);
    Json answer = co_await std::visit(
        [&](const auto& route) -> QCoro::Task<Json> {
            using R = std::decay_t<decltype(route)>;
            if constexpr (std::is_same_v<R, TakesMessage>)
                return route.fn(bridge, BridgeMessage::fromJson(call));
            else if constexpr (std::is_same_v<R, TakesNothing>)
                return route.fn(bridge);
            else if constexpr (std::is_same_v<R, TakesReads>)
                return route.fn(bridge, optArray(call, "reads").value_or(Json::array()));
            else if constexpr (std::is_same_v<R, TakesPayload>)
                return route.fn(bridge, call.value("payload", Json(nullptr)));
            else
                throw StateError("unrouted row");
        },
        row.route);
    co_return row.answer == Answer::null ? Json(nullptr) : std::move(answer);
}
}  // namespace

QCoro::Task<Json> dispatch(AppBridge& bridge, Json args)
{
    if (!args.is_array() || args.empty())
        co_return Json(nullptr);
    auto call = callMap(args[0]);
    if (!call)
        co_return Json(nullptr);
    const std::string action = optString(*call, "action").value_or(std::string());
    const Row* row = findRow(action);
    if (row && !std::holds_alternative<Unrouted>(row->route))
        co_return co_await runRow(*row, bridge, std::move(*call));
    runProtocolStep(bridge, args[0]);
    co_return Json(nullptr);
}

}  // namespace appshell
