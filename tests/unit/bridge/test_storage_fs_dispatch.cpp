// The storage and file-system rows of the dispatcher table reach their handlers, on the services
// a composition root wires.
#include "bridge/app_bridge.h"
#include "bridge/dispatcher.h"
#include "common/errors.h"
#include "common/settings.h"
#include "services/crypto_service.h"
#include "services/local_storage_service.h"
#include "support/test_core.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace appshell;

namespace {
// Wraps the single call map in a one-element array, the form the dispatcher takes its arguments
// in, and runs the task to its result.
Json call(HandlerContext& context, Json map) { return test::run(dispatch(context, Json::array({std::move(map)}))); }
}  // namespace

TEST(StorageFsDispatch, EveryRowReachesItsHandler)
{
    QTemporaryDir data;
    test::TestCore root(data.path());
    // Storage is initialised before any call; otherwise the services are used as the root wires
    // them.
    root.core.storage().init();
    AppBridge page(AppBridge::ScriptRunner {}, AppBridge::Callbacks {});
    HandlerContext context(page, root.handlerServices());
    QTemporaryDir tmp;
    // A small file whose text the probes and the cat command must read back.
    QFile file(tmp.filePath("f.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("text");
    file.close();
    const std::string f = toStd(tmp.filePath("f.txt"));
    const std::string box = toStd(data.path());

    // SAVE and DELETE answer null whatever their handler gives.
    EXPECT_EQ(call(context, {{"action", "SAVE"}, {"namespace", "global"}, {"key", "k"}, {"payload", 7}}), nullptr);
    EXPECT_EQ(call(context, {{"action", "READ"}, {"namespace", "global"}, {"key", "k"}})["data"], 7);
    // BATCH_READ reads `reads` from the call's top level.
    const Json batch = call(context, {{"action", "BATCH_READ"}, {"reads", {{{"path", "global/k"}}, {{"path", "x"}}}}});
    EXPECT_EQ(batch[0]["data"], 7);
    EXPECT_EQ(batch[1], nullptr);
    EXPECT_EQ(call(context, {{"action", "LIST"}, {"namespace", "global"}, {"key", ""}}), Json::array({"k"}));
    EXPECT_EQ(call(context, {{"action", "DELETE"}, {"namespace", "global"}, {"key", "k"}}), nullptr);
    // The deleted record lived at __global/k.enc under the data folder.
    EXPECT_FALSE(QFile::exists(QString::fromStdString(box) + "/__global/k.enc"));
    EXPECT_EQ(call(context, {{"action", "CLEAR_PROJECT"}}),
              (Json {{"success", false}, {"error", "Missing projectId"}}));

    EXPECT_EQ(call(context, {{"action", "FILE_EXISTS"}, {"payload", f}}), true);
    EXPECT_EQ(call(context, {{"action", "DIR_EXISTS"}, {"payload", f}}), false);
    EXPECT_EQ(call(context, {{"action", "READ_SYSTEM_FILE"}, {"payload", f}}), "text");
    EXPECT_EQ(call(context, {{"action", "LIST_DIR"}, {"payload", {{"path", toStd(tmp.path())}}}})["entries"][0]["name"],
              "f.txt");
    EXPECT_EQ(call(context, {{"action", "RUN_COMMAND"}, {"payload", {{"command", "cat"}, {"args", {f}}}}})["stdout"],
              "text");
    // The text file is no zip archive, so extraction reports failure.
    EXPECT_EQ(call(context, {{"action", "EXTRACT_ZIP"}, {"payload", {{"zipPath", f}}}})["success"], false);
    // A relative path that names nothing gives success false with no error text.
    EXPECT_EQ(call(context, {{"action", "DELETE_FILE"}, {"payload", {{"path", "p/none"}}}}),
              (Json {{"success", false}}));
    // A missing absolute path inside the data folder counts as success, with deleted false.
    EXPECT_EQ(call(context, {{"action", "DELETE_PATH"}, {"payload", {{"path", box + "/none"}}}}),
              (Json {{"success", true}, {"deleted", false}}));
    EXPECT_EQ(call(context, {{"action", "SPAWN_DETACHED_PROCESS"}, {"payload", Json::object()}}),
              (Json {{"success", false}, {"error", "Missing \"exePath\" in payload"}}));
    // A probe's payload of another type fails the call.
    EXPECT_THROW(call(context, {{"action", "FILE_EXISTS"}, {"payload", 1}}), TypeError);
}
