/*
 * Routes every bridge call from the page to the handler for its action. A compile-time list pairs
 * each action with a row: the handler, whether it gets a decoded BridgeMessage, whether its answer
 * reaches the page or is replaced by null, and an optional step that runs first. The list is
 * checked to name each action exactly once, then laid out as an array indexed by the action.
 * dispatch turns the first argument into the call map and looks up its row. Unknown actions and
 * rows without a handler go to the protocol step; otherwise the before step, decoding and the
 * handler run in that order.
 */
#include "bridge/dispatcher.h"

#include "bridge/app_bridge.h"
#include "bridge/bridge_protocol.h"
#include "bridge/device_actions.h"
#include "bridge/fs_actions.h"
#include "bridge/link_actions.h"
#include "bridge/network_actions.h"
#include "bridge/notification_actions.h"
#include "bridge/payment_actions.h"
#include "bridge/push_actions.h"
#include "bridge/storage_actions.h"
#include "bridge/stream_actions.h"
#include "bridge/system_ui_actions.h"
#include "common/errors.h"

#include <array>

namespace appshell {

namespace dispatch_table {
namespace {
using A = BridgeActionFromSdk;

// decoding gives the handler the decoded message, and plain lets it read only the raw map. Both
// keep the default Answer::handlers, so the handler's reply goes back to the page; rows that need
// Answer::null or a before step are written out in full.
constexpr Row decoding(ActionHandler handler) { return Row {handler, Decode::message}; }
constexpr Row plain(ActionHandler handler) { return Row {handler, Decode::none}; }
// READY, NAVIGATE, CLOSE and ERROR talk to the shell itself: the protocol step takes them.
constexpr Row protocol {};

// Pairs an action with its row so the list can be checked and written in any order; kTable then
// places each row at its action's index.
struct Entry {
    A action;
    Row row;
};

// Every action exactly once, in declaration order.
constexpr Entry kEntries[] = {
    {A::ready, protocol},
    {A::save, {&storage_actions::save, Decode::message, Answer::null}},
    {A::read, decoding(&storage_actions::read)},
    {A::delete_, {&storage_actions::delete_, Decode::message, Answer::null}},
    {A::navigate, protocol},
    {A::close, protocol},
    {A::error, protocol},
    {A::dartHttpRequest, decoding(&network_actions::dartHttpRequest)},
    {A::batchRead, plain(&storage_actions::batchRead)},
    {A::list, decoding(&storage_actions::list)},
    {A::downloadFile, decoding(&network_actions::downloadFile)},
    {A::deleteFile, decoding(&fs_actions::deleteFile)},
    {A::saveBase64File, decoding(&network_actions::saveBase64File)},
    {A::saveFileToDownloads, decoding(&network_actions::saveFileToDownloads)},
    {A::initStream, decoding(&stream_actions::initStream)},
    {A::disposeStream, decoding(&stream_actions::disposeStream)},
    {A::fetchDecryptedSegment, decoding(&stream_actions::fetchDecryptedSegment)},
    {A::decryptSegment, decoding(&stream_actions::decryptSegment)},
    {A::getDeviceId, plain(&device_actions::getDeviceId)},
    {A::getDeviceInfo, plain(&device_actions::getDeviceInfo)},
    {A::getVersion, plain(&device_actions::getVersion)},
    {A::getBuildNumber, plain(&device_actions::getBuildNumber)},
    {A::getDeviceType, plain(&device_actions::getDeviceType)},
    {A::getFixedProjectId, plain(&device_actions::getFixedProjectId)},
    {A::getLocalServerUrl, plain(&device_actions::getLocalServerUrl)},
    {A::getSystemUptime, plain(&device_actions::getSystemUptime)},
    {A::getAvailableStorageMB, plain(&device_actions::getAvailableStorageMB)},
    {A::getDisplayCount, plain(&device_actions::getDisplayCount)},
    {A::getMonitorDiagonalInches, plain(&device_actions::getMonitorDiagonalInches)},
    {A::runCommand, decoding(&fs_actions::runCommand)},
    {A::enableWakelock, plain(&device_actions::enableWakelock)},
    {A::disableWakelock, plain(&device_actions::disableWakelock)},
    {A::fileExists, decoding(&fs_actions::fileExists)},
    {A::directoryExists, decoding(&fs_actions::directoryExists)},
    {A::readSystemFile, decoding(&fs_actions::readSystemFile)},
    {A::getNetworkAddresses, plain(&device_actions::getNetworkAddresses)},
    {A::clearProject, decoding(&storage_actions::clearProject)},
    {A::requestInAppReview, plain(&device_actions::requestInAppReview)},
    {A::setPreferredOrientations, decoding(&system_ui_actions::setPreferredOrientations)},
    {A::setSystemUiMode, decoding(&system_ui_actions::setSystemUiMode)},
    {A::setSystemUiOverlayStyle,
     {&system_ui_actions::setSystemUiOverlayStyle, Decode::message, Answer::handlers,
      &system_ui_actions::passNavColor}},
    {A::getSafeAreaInsets, plain(&system_ui_actions::getSafeAreaInsets)},
    {A::hapticFeedback, decoding(&system_ui_actions::hapticFeedback)},
    {A::launchUrl, decoding(&system_ui_actions::launchUrl)},
    {A::openWebView, plain(&payment_actions::openWebView)},
    {A::getAppSupportDir, plain(&device_actions::getAppSupportDir)},
    {A::downloadToPath, decoding(&network_actions::downloadToPath)},
    {A::extractZip, decoding(&fs_actions::extractZip)},
    {A::listDir, decoding(&fs_actions::listDir)},
    {A::deletePath, decoding(&fs_actions::deletePath)},
    {A::spawnDetachedProcess, decoding(&fs_actions::spawnDetachedProcess)},
    {A::exitApp, decoding(&device_actions::exitApp)},
    {A::setFullscreen, decoding(&device_actions::setFullscreen)},
    {A::getAppLink, plain(&link_actions::getAppLink)},
    {A::initFirebaseApp, decoding(&push_actions::initFirebaseApp)},
    {A::initLocalNotifications, decoding(&notification_actions::initLocalNotifications)},
    {A::requestNotificationPermission, decoding(&notification_actions::requestNotificationPermission)},
    {A::startFcmListeners, plain(&push_actions::startFcmListeners)},
    {A::subscribeToTopic, decoding(&push_actions::subscribeToTopic)},
    {A::unsubscribeFromTopic, decoding(&push_actions::unsubscribeFromTopic)},
    {A::getFcmToken, plain(&push_actions::getFcmToken)},
    {A::getInitialFcmMessage, plain(&push_actions::getInitialFcmMessage)},
    {A::showLocalNotification, decoding(&notification_actions::showLocalNotification)},
};

// Counts the entries for each action in an array sized kBridgeActionCount. A zero (a forgotten
// action) or a two (a duplicate) makes the static_assert below fail at compile time rather than at
// run time.
constexpr bool everyActionOnce()
{
    std::array<int, kBridgeActionCount> seen {};
    for (const Entry& entry : kEntries)
        ++seen[size_t(entry.action)];
    for (int count : seen)
        if (count != 1)
            return false;
    return true;
}
static_assert(everyActionOnce(), "kEntries must name every action exactly once");

// Built at compile time by an immediately invoked lambda. A slot left unwritten would keep the
// default Row, a null handler, and would silently act as a protocol row; the check above rules
// that out.
constexpr std::array<Row, kBridgeActionCount> kTable = [] {
    std::array<Row, kBridgeActionCount> table {};
    for (const Entry& entry : kEntries)
        table[size_t(entry.action)] = entry.row;
    return table;
}();
}  // namespace

// Indexes the table by the enum's numeric value, so `action` must be a real enumerator below
// kBridgeActionCount; dispatch only passes one it got from bridgeActionFromWire.
const Row& row(BridgeActionFromSdk action) { return kTable[size_t(action)]; }
}  // namespace dispatch_table

namespace {
// The call's map, or nullopt when the call answers null without further ado. An object moves
// out of `argument`: the call's arguments are the dispatcher's own.
std::optional<Json> callMap(Json& argument)
{
    // The object is moved out, which leaves args[0] hollow; that is harmless because dispatch
    // received its arguments by value.
    if (argument.is_object())
        return std::move(argument);
    // Numbers, booleans, arrays and null answer null without any error.
    if (!argument.is_string())
        return std::nullopt;
    // Text is parsed as JSON. For example, "{\"action\":\"SAVE\"}" becomes the map, "null" answers
    // null, "[1]" throws TypeError and "{" throws FormatError.
    auto parsed = parseJson(argument.get_ref<const std::string&>());
    if (!parsed)
        throw FormatError("Invalid JSON in the call's argument");
    if (parsed->is_null())
        return std::nullopt;
    if (!parsed->is_object())
        throw TypeError(typeMismatch(*parsed, "Map<String, dynamic>?"));
    return std::move(*parsed);
}
}  // namespace

QCoro::Task<Json> dispatch(HandlerContext& ctx, Json args)
{
    using namespace dispatch_table;
    // A missing or empty argument list answers null, and no handler or protocol step runs.
    if (!args.is_array() || args.empty())
        co_return Json(nullptr);
    std::optional<Json> map = callMap(args[0]);
    if (!map)
        co_return Json(nullptr);
    // A missing action field is looked up as empty text. When the wire name maps to no action,
    // `found` stays null.
    const std::optional<BridgeActionFromSdk> action =
        bridgeActionFromWire(optString(*map, "action").value_or(std::string()));
    const Row* found = action ? &row(*action) : nullptr;
    // Unknown names and the handler-less rows (READY, NAVIGATE, CLOSE, ERROR) both go to the
    // protocol step, which gets the map with the action possibly nullopt; the page gets null.
    if (!found || !found->handler) {
        runProtocolStep(ctx.page, action, *map);
        co_return Json(nullptr);
    }
    // Runs on the raw map before decoding; setSystemUiOverlayStyle's passNavColor is the only user
    // in the list. If it throws, the call ends before the handler starts.
    if (found->before)
        found->before(ctx, *map);
    // The map moves into the call; `message` stays default-constructed unless the row asks for
    // decoding.
    BridgeCall call {*action, std::move(*map), {}};
    // fromJson reads the typed fields from the map; a wrongly typed field throws here and ends the
    // call, because nothing in dispatch catches it.
    if (found->decode == Decode::message)
        call.message = BridgeMessage::fromJson(call.map);
    // The call is moved into the handler, since handlers take it by value; the context is passed
    // by reference.
    Json answer = co_await found->handler(ctx, std::move(call));
    // For Answer::null rows (SAVE and DELETE) the handler's reply is dropped, so the page gets
    // null whatever the handler returned.
    co_return found->answer == Answer::null ? Json(nullptr) : std::move(answer);
}

}  // namespace appshell
