#include "bridge/bridge_actions.h"
#include "services/local_storage_service.h"

#include <QFile>
#include <gtest/gtest.h>
#include <set>
#include <string>

using namespace appshell;

namespace {
// The wire contract: written out by hand, in declaration order, so that the derivation rule is
// checked against the texts the page sends. This is the one list of them outside the
// enumeration; every other test and the fuzzer's dictionary take theirs from allBridgeActions.
const char* const kWireTexts[] = {
    "READY",
    "SAVE",
    "READ",
    "DELETE",
    "NAVIGATE",
    "CLOSE",
    "ERROR",
    "DART_HTTP_REQUEST",
    "BATCH_READ",
    "LIST",
    "DOWNLOAD_FILE",
    "DELETE_FILE",
    "SAVE_BASE64_FILE",
    "SAVE_FILE_TO_DOWNLOADS",
    "INIT_STREAM",
    "DISPOSE_STREAM",
    "FETCH_DECRYPTED_SEGMENT",
    "DECRYPT_SEGMENT",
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
    "RUN_COMMAND",
    "ENABLE_WAKELOCK",
    "DISABLE_WAKELOCK",
    "FILE_EXISTS",
    "DIR_EXISTS",
    "READ_SYSTEM_FILE",
    "GET_NETWORK_ADDRESSES",
    "CLEAR_PROJECT",
    "REQUEST_IN_APP_REVIEW",
    "SET_PREFERRED_ORIENTATIONS",
    "SET_SYSTEM_UI_MODE",
    "SET_SYSTEM_UI_OVERLAY_STYLE",
    "GET_SAFE_AREA_INSETS",
    "HAPTIC_FEEDBACK",
    "LAUNCH_URL",
    "OPEN_WEBVIEW",
    "GET_APP_SUPPORT_DIR",
    "DOWNLOAD_TO_PATH",
    "EXTRACT_ZIP",
    "LIST_DIR",
    "DELETE_PATH",
    "SPAWN_DETACHED_PROCESS",
    "EXIT_APP",
    "SET_FULLSCREEN",
    "GET_APP_LINK",
    "INIT_FIREBASE_APP",
    "INIT_LOCAL_NOTIFICATIONS",
    "REQUEST_NOTIFICATION_PERMISSION",
    "START_FCM_LISTENERS",
    "SUBSCRIBE_TO_TOPIC",
    "UNSUBSCRIBE_FROM_TOPIC",
    "GET_FCM_TOKEN",
    "GET_INITIAL_FCM_MESSAGE",
    "SHOW_LOCAL_NOTIFICATION",
};
}  // namespace

TEST(BridgeActionFromSdk, WireTextsOfAllMembersInDeclarationOrder)
{
    const auto members = allBridgeActions();
    ASSERT_EQ(members.size(), std::size(kWireTexts));
    for (size_t i = 0; i < members.size(); ++i) {
        EXPECT_EQ(size_t(members[i]), i);
        EXPECT_EQ(wireText(members[i]), kWireTexts[i]) << memberName(members[i]);
        EXPECT_EQ(bridgeActionFromWire(kWireTexts[i]), members[i]) << kWireTexts[i];
    }
    EXPECT_EQ(memberName(BridgeActionFromSdk::delete_), "delete");
    EXPECT_EQ(memberName(BridgeActionFromSdk::getVersion), "getVersion");
}

TEST(BridgeActionFromSdk, FromWireIsExactAndCaseSensitive)
{
    for (const char* text : {"ready", "Ready", "READY ", " READY", "", "GET_VERSION", "DIRECTORY_EXISTS",
                             "OPEN_WEB_VIEW", "GET_AVAILABLE_STORAGE_M_B", "SAVE_BASE_64_FILE"})
        EXPECT_EQ(bridgeActionFromWire(text), std::nullopt) << text;
}

namespace {
// The quoted entries of a libFuzzer dictionary ("text" or name="text" per line, # comments);
// escapes are left as they stand, which the action texts never need.
std::set<std::string> dictionaryEntries(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    std::set<std::string> entries;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QByteArray line = raw.trimmed();
        const qsizetype first = line.indexOf('"');
        if (line.startsWith('#') || first < 0 || !line.endsWith('"') || line.size() - first < 2)
            continue;
        entries.insert(line.mid(first + 1, line.size() - first - 2).toStdString());
    }
    return entries;
}

// An entry written as an action's wire text would be: capitals, digits and underscores.
bool looksLikeAnAction(const std::string& entry)
{
    return !entry.empty() && entry.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string::npos;
}
}  // namespace

// The fuzzer starts from its dictionary; an action missing there is one it is slow to find.
TEST(BridgeActionFromSdk, FuzzerDictionaryHoldsEveryActionAndNoStaleOne)
{
    const std::set<std::string> entries = dictionaryEntries(QStringLiteral(APPSHELL_BRIDGE_FUZZ_DICT));
    ASSERT_FALSE(entries.empty());
    for (const BridgeActionFromSdk action : allBridgeActions())
        EXPECT_TRUE(entries.contains(std::string(wireText(action))))
            << "tests/fuzz/bridge.dict misses \"" << wireText(action) << '"';
    for (const std::string& entry : entries)
        EXPECT_TRUE(!looksLikeAnAction(entry) || bridgeActionFromWire(entry))
            << "tests/fuzz/bridge.dict names no action: " << entry;
}

TEST(StorageNamespaceOnTheWire, WireTextsAndLookup)
{
    const char* const expected[] = {"global", "projects", "staticSdkAssets", "downloadedFiles"};
    const auto members = allStorageNamespaces();
    ASSERT_EQ(members.size(), 4u);
    for (size_t i = 0; i < members.size(); ++i) {
        EXPECT_EQ(wireText(members[i]), expected[i]);
        EXPECT_EQ(storageNamespaceFromWire(std::string(expected[i])), members[i]);
    }
    EXPECT_EQ(storageNamespaceFromWire(std::nullopt), std::nullopt);
    EXPECT_EQ(storageNamespaceFromWire(std::string("Global")), std::nullopt);
    EXPECT_EQ(storageNamespaceFromWire(std::string("static-sdk-assets")), std::nullopt);
}
