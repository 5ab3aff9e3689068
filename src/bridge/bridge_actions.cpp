/*
 * Maps each bridge action to its member name and to the text it carries on the wire, in both
 * directions. One constant table lists every action in declaration order, and compile-time checks
 * hold that order, so an action's numeric value indexes the table directly. Wire texts are derived
 * from the names, upper-cased with underscores at word breaks, unless an entry overrides them, and
 * are built once on first use.
 */
#include "bridge/bridge_actions.h"

#include <array>
#include <cctype>
#include <vector>

namespace appshell {

namespace {
using A = BridgeActionFromSdk;

// An override replaces the derived text outright: getVersion goes out as GET_APP_VERSION, not
// GET_VERSION, and openWebView goes out as OPEN_WEBVIEW, not OPEN_WEB_VIEW.
struct Member {
    A action;
    std::string_view name;
    std::string_view wireOverride;  // empty: derived from the name
};

// The names are data the page shares with us; the wire texts follow from them.
constexpr Member kMembers[] = {
    {A::ready, "ready", {}},
    {A::save, "save", {}},
    {A::read, "read", {}},
    {A::delete_, "delete", {}},
    {A::navigate, "navigate", {}},
    {A::close, "close", {}},
    {A::error, "error", {}},
    {A::dartHttpRequest, "dartHttpRequest", {}},
    {A::batchRead, "batchRead", {}},
    {A::list, "list", {}},
    {A::downloadFile, "downloadFile", {}},
    {A::deleteFile, "deleteFile", {}},
    {A::saveBase64File, "saveBase64File", {}},
    {A::saveFileToDownloads, "saveFileToDownloads", {}},
    {A::initStream, "initStream", {}},
    {A::disposeStream, "disposeStream", {}},
    {A::fetchDecryptedSegment, "fetchDecryptedSegment", {}},
    {A::decryptSegment, "decryptSegment", {}},
    {A::getDeviceId, "getDeviceId", {}},
    {A::getDeviceInfo, "getDeviceInfo", {}},
    {A::getVersion, "getVersion", "GET_APP_VERSION"},
    {A::getBuildNumber, "getBuildNumber", {}},
    {A::getDeviceType, "getDeviceType", {}},
    {A::getFixedProjectId, "getFixedProjectId", {}},
    {A::getLocalServerUrl, "getLocalServerUrl", {}},
    {A::getSystemUptime, "getSystemUptime", {}},
    {A::getAvailableStorageMB, "getAvailableStorageMB", {}},
    {A::getDisplayCount, "getDisplayCount", {}},
    {A::getMonitorDiagonalInches, "getMonitorDiagonalInches", {}},
    {A::runCommand, "runCommand", {}},
    {A::enableWakelock, "enableWakelock", {}},
    {A::disableWakelock, "disableWakelock", {}},
    {A::fileExists, "fileExists", {}},
    {A::directoryExists, "directoryExists", "DIR_EXISTS"},
    {A::readSystemFile, "readSystemFile", {}},
    {A::getNetworkAddresses, "getNetworkAddresses", {}},
    {A::clearProject, "clearProject", {}},
    {A::requestInAppReview, "requestInAppReview", {}},
    {A::setPreferredOrientations, "setPreferredOrientations", {}},
    {A::setSystemUiMode, "setSystemUiMode", {}},
    {A::setSystemUiOverlayStyle, "setSystemUiOverlayStyle", {}},
    {A::getSafeAreaInsets, "getSafeAreaInsets", {}},
    {A::hapticFeedback, "hapticFeedback", {}},
    {A::launchUrl, "launchUrl", {}},
    {A::openWebView, "openWebView", "OPEN_WEBVIEW"},
    {A::getAppSupportDir, "getAppSupportDir", {}},
    {A::downloadToPath, "downloadToPath", {}},
    {A::extractZip, "extractZip", {}},
    {A::listDir, "listDir", {}},
    {A::deletePath, "deletePath", {}},
    {A::spawnDetachedProcess, "spawnDetachedProcess", {}},
    {A::exitApp, "exitApp", {}},
    {A::setFullscreen, "setFullscreen", {}},
    {A::getAppLink, "getAppLink", {}},
    {A::initFirebaseApp, "initFirebaseApp", {}},
    {A::initLocalNotifications, "initLocalNotifications", {}},
    {A::requestNotificationPermission, "requestNotificationPermission", {}},
    {A::startFcmListeners, "startFcmListeners", {}},
    {A::subscribeToTopic, "subscribeToTopic", {}},
    {A::unsubscribeFromTopic, "unsubscribeFromTopic", {}},
    {A::getFcmToken, "getFcmToken", {}},
    {A::getInitialFcmMessage, "getInitialFcmMessage", {}},
    {A::showLocalNotification, "showLocalNotification", {}},
};
constexpr size_t kCount = std::size(kMembers);

// Fails if any row sits at an index other than its action's value, or if the table does not end
// with the last declared action, so adding a member without a row, or out of order, stops the
// build.
constexpr bool membersInDeclarationOrder()
{
    for (size_t i = 0; i < kCount; ++i)
        if (size_t(kMembers[i].action) != i)
            return false;
    return kMembers[kCount - 1].action == A::showLocalNotification;
}
static_assert(membersInDeclarationOrder(), "kMembers must list every member in declaration order");
static_assert(kCount == kBridgeActionCount, "kBridgeActionCount must name the last member");

// An underscore goes before an upper-case letter only when the letter before it is lower case or a
// digit, so runs of capitals stay together: dartHttpRequest gives DART_HTTP_REQUEST, and
// getAvailableStorageMB gives GET_AVAILABLE_STORAGE_MB, with no break between M and B.
std::string deriveWire(std::string_view name)
{
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (i > 0 && std::isupper(c)) {
            const unsigned char prev = static_cast<unsigned char>(name[i - 1]);
            if (std::islower(prev) || std::isdigit(prev))
                out += '_';
        }
        out += char(std::toupper(c));
    }
    return out;
}

const std::array<std::string, kCount>& wireTexts()
{
    // A function-local static: it is built on the first call, and the same array serves every
    // later lookup.
    static const std::array<std::string, kCount> texts = [] {
        std::array<std::string, kCount> t;
        for (size_t i = 0; i < kCount; ++i)
            t[i] =
                kMembers[i].wireOverride.empty() ? deriveWire(kMembers[i].name) : std::string(kMembers[i].wireOverride);
        return t;
    }();
    return texts;
}

const std::array<A, kCount>& actionList()
{
    static const std::array<A, kCount> list = [] {
        std::array<A, kCount> l {};
        for (size_t i = 0; i < kCount; ++i)
            l[i] = kMembers[i].action;
        return l;
    }();
    return list;
}
}  // namespace

// Hands out a view of the same static array each time, in declaration order.
std::span<const BridgeActionFromSdk> allBridgeActions() { return actionList(); }

// Indexes the table by the action's value, which the order checks make valid for every declared
// action.
std::string_view memberName(BridgeActionFromSdk action) { return kMembers[size_t(action)].name; }

std::string_view wireText(BridgeActionFromSdk action) { return wireTexts()[size_t(action)]; }

// Linear search over the texts with an exact, case-sensitive match. Only the wire text counts, so
// GET_VERSION or a member name such as ready gives nullopt, while READY gives ready.
std::optional<BridgeActionFromSdk> bridgeActionFromWire(std::string_view text)
{
    const auto& texts = wireTexts();
    for (size_t i = 0; i < kCount; ++i)
        if (texts[i] == text)
            return kMembers[i].action;
    return std::nullopt;
}

}  // namespace appshell
