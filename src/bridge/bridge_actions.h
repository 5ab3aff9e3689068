// The vocabulary of the bridge: the actions the page may send, each with the text that travels
// on the wire. (The storage namespaces a message may name are the store's own: StorageNamespace.)
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace appshell {

enum class BridgeActionFromSdk {
    ready,
    save,
    read,
    delete_,  // "DELETE"; `delete` is a C++ keyword
    navigate,
    close,
    error,
    dartHttpRequest,
    batchRead,
    list,
    downloadFile,
    deleteFile,
    saveBase64File,
    saveFileToDownloads,
    initStream,
    disposeStream,
    fetchDecryptedSegment,
    decryptSegment,
    getDeviceId,
    getDeviceInfo,
    getVersion,
    getBuildNumber,
    getDeviceType,
    getFixedProjectId,
    getLocalServerUrl,
    getSystemUptime,
    getAvailableStorageMB,
    getDisplayCount,
    getMonitorDiagonalInches,
    runCommand,
    enableWakelock,
    disableWakelock,
    fileExists,
    directoryExists,
    readSystemFile,
    getNetworkAddresses,
    clearProject,
    requestInAppReview,
    setPreferredOrientations,
    setSystemUiMode,
    setSystemUiOverlayStyle,
    getSafeAreaInsets,
    hapticFeedback,
    launchUrl,
    openWebView,
    getAppSupportDir,
    downloadToPath,
    extractZip,
    listDir,
    deletePath,
    spawnDetachedProcess,
    exitApp,
    setFullscreen,
    getAppLink,
    initFirebaseApp,
    initLocalNotifications,
    requestNotificationPermission,
    startFcmListeners,
    subscribeToTopic,
    unsubscribeFromTopic,
    getFcmToken,
    getInitialFcmMessage,
    showLocalNotification,
};

// How many members there are; tables indexed by the action have this size.
inline constexpr size_t kBridgeActionCount = size_t(BridgeActionFromSdk::showLocalNotification) + 1;

// Every member, in declaration order.
std::span<const BridgeActionFromSdk> allBridgeActions();
// The member's name as the page knows it ("dartHttpRequest").
std::string_view memberName(BridgeActionFromSdk action);
// "DART_HTTP_REQUEST": the name with "_" before each capital that follows a small letter or a
// digit, upper-cased; three members have wire texts of their own.
std::string_view wireText(BridgeActionFromSdk action);
// Exact, case-sensitive match of a wire text.
std::optional<BridgeActionFromSdk> bridgeActionFromWire(std::string_view text);

}  // namespace appshell
