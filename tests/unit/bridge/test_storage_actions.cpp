/*
 * Exercises the storage bridge handlers (SAVE, READ, LIST, DELETE, BATCH_READ and CLEAR_PROJECT)
 * and resolveTarget directly, against a LocalStorageService rooted in a temporary folder. The
 * fixture builds the crypto service and the store first. act() then puts the chosen store into the
 * handler doubles, builds a HandlerContext and runs the handler's task to its result, so a test
 * can aim a handler at an uninitialised store instead. msg() and withPayload() assemble
 * BridgeMessage values field by field. Each test checks the handler's reply together with the
 * LogCapture lines and what is left on disk; the last one sends a deeply nested payload through a
 * HostChannel and the dispatcher.
 */
#include "app/host_channel.h"
#include "bridge/dispatcher.h"
#include "bridge/storage_actions.h"
#include "bridge_fixture.h"
#include "common/file_util.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

using namespace appshell;
namespace sa = storage_actions;
using A = BridgeActionFromSdk;
using NS = StorageNamespace;

namespace {

// Sets only the four target fields; any left as nullopt stay absent, which is how the rows express
// a missing namespace, key, projectId or path.
BridgeMessage msg(std::optional<std::string> ns, std::optional<std::string> key,
                  std::optional<std::string> projectId = std::nullopt, std::optional<std::string> path = std::nullopt)
{
    BridgeMessage m;
    m.ns = std::move(ns);
    m.key = std::move(key);
    m.projectId = std::move(projectId);
    m.path = std::move(path);
    return m;
}

// Takes the message by value and hands it back with payload and etag set, so a msg(...) call can
// be wrapped inline.
BridgeMessage withPayload(BridgeMessage m, Json payload, std::optional<std::string> etag = std::nullopt)
{
    m.payload = std::move(payload);
    m.etag = std::move(etag);
    return m;
}

class StorageActionsTest : public testing::Test {
protected:
    // Members are built in declaration order, so tmp exists before storage takes a path under it;
    // both services are initialised here, and a test that needs an uninitialised store builds its
    // own.
    StorageActionsTest() : crypto("test"), storage(tmp.filePath("root"), crypto)
    {
        crypto.init();
        storage.init();
    }
    // Runs a handler as the dispatcher would, with `on` as the context's store.
    Json act(ActionHandler handler, BridgeActionFromSdk action, const BridgeMessage& message, LocalStorageService& on)
    {
        // The store is chosen per call, so one fixture can run a handler against its initialised
        // storage or against a second, uninitialised service.
        doubles.storage = &on;
        HandlerContext context(bridge, doubles.services());
        // callOf pairs the action with the message as the handler's call, and run drives the
        // returned task until it yields its Json.
        return test::run(handler(context, test::callOf(action, message)));
    }
    // BATCH_READ does not decode the message: its list comes from the call map.
    Json batchRead(Json reads, LocalStorageService& on)
    {
        doubles.storage = &on;
        HandlerContext context(bridge, doubles.services());
        // The call is built by hand, with reads at the top level of its map beside the action
        // name.
        return test::run(sa::batchRead(
            context, BridgeCall {A::batchRead, Json {{"action", "BATCH_READ"}, {"reads", std::move(reads)}}, {}}));
    }
    Json save(BridgeMessage m, Json payload, std::optional<std::string> etag = std::nullopt)
    {
        // Every save goes to the fixture's initialised store; the reply is returned so tests can
        // check that it is null.
        return act(&sa::save, A::save, withPayload(std::move(m), std::move(payload), std::move(etag)), storage);
    }

    // Declared first, so it is destroyed last and removes the whole store folder after the
    // services are gone.
    QTemporaryDir tmp;
    CryptoService crypto;
    LocalStorageService storage;
    test::HandlerDoubles doubles;
    // Given no script runner and no callbacks; here it serves only to build HandlerContext values.
    AppBridge bridge {AppBridge::ScriptRunner {}, AppBridge::Callbacks {}};
};

}  // namespace

TEST(StorageActionsTarget, ResolveTarget)
{
    using T = std::optional<std::pair<NS, QString>>;
    // Reduces a resolved target to its namespace and key so rows compare with ==; an unresolved
    // message becomes an empty optional.
    auto resolve = [](const BridgeMessage& m) -> T {
        auto t = sa::resolveTarget(m);
        return t ? T({t->ns, t->key}) : T();
    };
    struct Row {
        BridgeMessage message;
        T expected;
    };
    // The rows trace the rules. A projects key is prefixed by its projectId, so key settings with
    // projectId p1 gives p1/settings, and without a projectId there is no target. projectId is
    // ignored for the other namespaces, and an empty key is still a target. A non-empty path is
    // split into namespace and key, while an empty path falls back to the ns and key fields.
    const Row rows[] = {
        {msg("global", "k"), T({NS::global, "k"})},
        {msg("global", ""), T({NS::global, ""})},
        {msg("staticSdkAssets", "a/b", "ignored"), T({NS::staticSdkAssets, "a/b"})},
        {msg("downloadedFiles", "x"), T({NS::downloadedFiles, "x"})},
        {msg("projects", "settings", "p1"), T({NS::projects, "p1/settings"})},
        {msg("projects", "settings"), T()},  // no projectId
        {msg("Global", "k"), T()},           // wire names are case-sensitive
        {msg("static-sdk-assets", "k"), T()},
        {msg(std::nullopt, "k"), T()},
        {msg("global", std::nullopt), T()},
        {msg(std::nullopt, std::nullopt, std::nullopt, "projects/p1/settings"), T({NS::projects, "p1/settings"})},
        // `path` wins over the other fields, even when it names nothing.
        {msg("global", "k", std::nullopt, "global"), T()},
        {msg("global", "k", std::nullopt, "global/"), T()},
        {msg("global", "k", std::nullopt, "nope/k"), T()},
        {msg("global", "k", std::nullopt, ""), T({NS::global, "k"})},
    };
    // The row index goes into the failure message, since the rows have no names.
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(resolve(rows[i].message), rows[i].expected) << "row " << i;
}

TEST_F(StorageActionsTest, SaveReadListDelete)
{
    // Checked at the end: a normal save, read, list and delete cycle must log nothing.
    test::LogCapture log;
    // SAVE answers null on success; the etag given here comes back on READ.
    EXPECT_EQ(save(msg("projects", "settings", "p1"), Json {{"theme", "dark"}}, "e1"), nullptr);
    const Json byFields = act(&sa::read, A::read, msg("projects", "settings", "p1"), storage);
    EXPECT_EQ(byFields["data"], (Json {{"theme", "dark"}}));
    EXPECT_EQ(byFields["etag"], "e1");
    EXPECT_TRUE(byFields["createdAt"].is_string());
    // Reading by path projects/p1/settings must give exactly the record read through ns, key and
    // projectId.
    EXPECT_EQ(act(&sa::read, A::read, msg(std::nullopt, std::nullopt, std::nullopt, "projects/p1/settings"), storage),
              byFields);

    save(msg("projects", "notes/a", "p1"), 1);
    save(msg("projects", "notes/b", "p1"), 2);
    // LIST on notes returns the child names a and b, not the full keys.
    Json names = act(&sa::list, A::list, msg("projects", "notes", "p1"), storage);
    // No order is asserted for LIST, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, Json::array({"a", "b"}));
    // An empty key lists the project's top level: the notes folder holding a and b is absent, only
    // the settings document appears.
    EXPECT_EQ(act(&sa::list, A::list, msg("projects", "", "p1"), storage), Json::array({"settings"}));
    // A folder that does not exist lists as an empty array, not an error.
    EXPECT_EQ(act(&sa::list, A::list, msg("projects", "missing", "p1"), storage), Json::array());

    EXPECT_EQ(act(&sa::delete_, A::delete_, msg("projects", "settings", "p1"), storage), nullptr);
    // Once deleted, the record reads as null.
    EXPECT_EQ(act(&sa::read, A::read, msg("projects", "settings", "p1"), storage), nullptr);
    EXPECT_EQ(act(&sa::delete_, A::delete_, msg("projects", "settings", "p1"), storage), nullptr);  // missing: no error
    // Printing the captured lines on failure shows which step logged.
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();
}

TEST_F(StorageActionsTest, NoTargetDoesNothingAndLogsNothing)
{
    test::LogCapture log;
    const BridgeMessage none = msg("projects", "settings");  // no projectId
    EXPECT_EQ(act(&sa::read, A::read, none, storage), nullptr);
    EXPECT_EQ(act(&sa::list, A::list, none, storage), Json::array());
    EXPECT_EQ(save(none, 1), nullptr);
    EXPECT_EQ(act(&sa::delete_, A::delete_, none, storage), nullptr);
    // Nothing was created under projects, so a SAVE without a target stops before touching the
    // disk.
    EXPECT_TRUE(QDir(tmp.filePath("root/projects")).isEmpty());
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(StorageActionsTest, FailuresAreLoggedAndGiveTheEmptyResult)
{
    // Built on its own folder and never initialised, so every store call fails; the crypto service
    // is shared with the fixture.
    LocalStorageService uninitialised(tmp.filePath("other"), crypto);
    test::LogCapture log;
    EXPECT_EQ(act(&sa::read, A::read, msg("global", "k"), uninitialised), nullptr);
    EXPECT_EQ(act(&sa::list, A::list, msg("global", "k"), uninitialised), Json::array());
    EXPECT_EQ(act(&sa::save, A::save, withPayload(msg("global", "k"), 1), uninitialised), nullptr);
    EXPECT_EQ(act(&sa::delete_, A::delete_, msg("global", "k"), uninitialised), nullptr);
    // The exact text the uninitialised store fails with; each handler logs it after its action
    // name.
    const QString state = "LocalStorageService not initialized. Call LocalStorageService.instance.init() first.";
    for (const char* action : {"READ", "LIST", "SAVE", "DELETE"})
        EXPECT_TRUE(log.containsBody(QString("Bridge [ERR] ") + action + ": " + state)) << action;
    // None of the failing calls created the store's folder.
    EXPECT_FALSE(QFileInfo::exists(tmp.filePath("other")));
}

// A write the file system refuses is not reported as done: the call fails with the error's
// text, the log has it, and nothing half-written is left. (A record that is a folder stands in for
// a full or read-only disk, which the tests cannot count on as root.)
TEST_F(StorageActionsTest, ASaveTheFileSystemRefusesFailsTheCallAndLeavesNothingBehind)
{
    // A neighbouring record is saved first, to check later that the failed save leaves it
    // readable.
    EXPECT_EQ(save(msg("global", "kept"), Json {{"v", 1}}), nullptr);
    // recordPath gives where the record for key blocked would live; a folder with a child at that
    // spot makes the file write fail.
    const QString blockedRecord = storage.recordPath(NS::global, QStringLiteral("blocked"));
    ASSERT_TRUE(QDir().mkpath(blockedRecord + QStringLiteral("/inside")));
    test::LogCapture log;
    std::string failure;
    // The save must throw IoError; if it does not, failure stays empty and the find below fails.
    try {
        save(msg("global", "blocked"), Json {{"v", 2}});
    } catch (const IoError& e) {
        failure = e.what();
    }
    // The error text names the record's file, which ends in .enc.
    EXPECT_NE(failure.find("blocked.enc"), std::string::npos) << failure;
    EXPECT_TRUE(log.containsBody(QStringLiteral("Bridge [ERR] SAVE: ") + toQString(failure)));
    // The folder is untouched, no temporary file is left, and the other document still reads.
    EXPECT_TRUE(QFileInfo(blockedRecord + QStringLiteral("/inside")).isDir());
    // Lists files in the namespace folder, hidden ones included, so a leftover temporary file of
    // any name would show up.
    const QStringList left = QDir(QFileInfo(blockedRecord).path()).entryList(QDir::Files | QDir::Hidden);
    EXPECT_EQ(left, QStringList {QStringLiteral("kept.enc")});
    EXPECT_EQ(act(&sa::read, A::read, msg("global", "kept"), storage)["data"], (Json {{"v", 1}}));
    // A target that names nothing still does nothing and answers null.
    EXPECT_EQ(act(&sa::delete_, A::delete_, msg("global", "missing"), storage), nullptr);
}

TEST_F(StorageActionsTest, EscapeAttemptsStayInsideTheNamespaceFolder)
{
    // A record is planted one level above the store root, encrypted the same way, as the file the
    // climbing keys aim at.
    writeFileAtomic(tmp.filePath("secret.enc"), crypto.encryptJson(Json {{"data", "secret"}}).toUtf8());
    test::LogCapture log;
    // Keys and project ids are sanitised: they name documents inside the namespace folder.
    save(msg("projects", "../../../secret", ".."), "x");
    // A climbing key given through path is sanitised too; it lands on the same document that key
    // ../../secret names in global, as the read below returning y shows.
    save(msg(std::nullopt, std::nullopt, std::nullopt, "global/../../secret"), "y");
    EXPECT_EQ(act(&sa::read, A::read, msg("global", "../../secret"), storage)["data"], "y");
    // Deleting that sanitised key removes only the in-store copy; the planted file survives with
    // its original data.
    EXPECT_EQ(act(&sa::delete_, A::delete_, msg("global", "../../secret"), storage), nullptr);
    EXPECT_TRUE(QFileInfo::exists(tmp.filePath("secret.enc")));
    EXPECT_EQ(crypto.decryptJson(QString::fromUtf8(readFile(tmp.filePath("secret.enc"))))["data"], "secret");
    // The project id .. became the folder __, whose only entry is another __, so the climbing key
    // stayed nested inside that project folder.
    const QStringList created =
        QDir(tmp.filePath("root/projects/__")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    EXPECT_EQ(created, QStringList {"__"});

    // LIST takes its key as a folder unchanged: a climbing folder is refused and logged.
    EXPECT_EQ(act(&sa::list, A::list, msg("global", "../.."), storage), Json::array());
    EXPECT_EQ(act(&sa::list, A::list, msg("projects", "x", "../../.."), storage), Json::array());
    // Each of the two refused LISTs logs the same refusal prefix, so exactly two lines are
    // expected.
    EXPECT_EQ(log.bodies().filter("Bridge [ERR] LIST: Refusing path outside its folder").size(), 2);

    // CLEAR_PROJECT sanitises the project id.
    QDir().mkpath(tmp.filePath("root/keep"));
    // CLEAR_PROJECT takes its id from the payload; ../keep is sanitised, so root/keep and the
    // projects folder both survive while the call reports success.
    EXPECT_EQ(act(&sa::clearProject, A::clearProject, withPayload({}, "../keep"), storage), (Json {{"success", true}}));
    EXPECT_TRUE(QFileInfo(tmp.filePath("root/keep")).isDir());
    EXPECT_TRUE(QFileInfo(tmp.filePath("root/projects")).isDir());
}

TEST_F(StorageActionsTest, BatchReadKeepsItemOrderAndIsolatesBadItems)
{
    save(msg("global", "a"), "A");
    save(msg("projects", "b", "p"), "B");
    test::LogCapture log;
    // Six items: a valid key, an unknown namespace, a path, a non-string key, a non-object item,
    // and a key with no record.
    const Json reads = Json::array({
        Json {{"namespace", "global"}, {"key", "a"}},
        Json {{"namespace", "nope"}, {"key", "a"}},
        Json {{"path", "projects/p/b"}},
        Json {{"namespace", "global"}, {"key", 5}},
        "not an object",
        Json {{"namespace", "global"}, {"key", "missing"}},
    });
    // The answer keeps one slot per item, in the order of reads, whatever happened to its
    // neighbours.
    const Json out = batchRead(reads, storage);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0]["data"], "A");
    EXPECT_EQ(out[1], nullptr);
    EXPECT_EQ(out[2]["data"], "B");
    EXPECT_EQ(out[3], nullptr);
    EXPECT_EQ(out[4], nullptr);
    EXPECT_EQ(out[5], nullptr);
    // Two item errors are expected, which fits the numeric key and the non-object item, since
    // unresolved targets and absent records log nothing elsewhere in these tests.
    EXPECT_EQ(log.bodies().filter("Bridge [ERR] BATCH_READ item: ").size(), 2);
    // A null reads and an empty list both give an empty array.
    EXPECT_EQ(batchRead(nullptr, storage), Json::array());
    EXPECT_EQ(batchRead(Json::array(), storage), Json::array());
    // No `reads` at all reads nothing; a `reads` that is no list fails the call.
    HandlerContext context(bridge, doubles.services());
    EXPECT_EQ(test::run(sa::batchRead(context, BridgeCall {A::batchRead, Json {{"action", "BATCH_READ"}}, {}})),
              Json::array());
    try {
        // A string for reads throws TypeError instead of returning, and its message is matched
        // exactly.
        batchRead("global/a", storage);
        ADD_FAILURE() << "a text for `reads` was read";
    } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), "type 'string' is not a subtype of type 'List<dynamic>?' of 'reads'");
    }
}

TEST_F(StorageActionsTest, SavingTheDownloadRootAppliesAtOnce)
{
    // The folder is created before its path is saved as activePath.
    const std::string folder = toStd(tmp.filePath("dl"));
    QDir().mkpath(tmp.filePath("dl"));
    save(msg("global", "download_root"), Json {{"activePath", folder}});
    // Saving global/download_root updates the store's download root at once, and downloadedFiles
    // paths then resolve under it: p1/a.mp3 becomes dl/p1/a.mp3.
    EXPECT_EQ(storage.downloadRoot(), tmp.filePath("dl"));
    EXPECT_EQ(storage.filePath(NS::downloadedFiles, "p1/a.mp3"), tmp.filePath("dl/p1/a.mp3"));
    // Only the exact key in `global` reloads it.
    save(msg("global", "download_root/x"), Json {{"activePath", "/elsewhere"}});
    save(msg("projects", "download_root", "p"), Json {{"activePath", "/elsewhere"}});
    EXPECT_EQ(storage.downloadRoot(), tmp.filePath("dl"));
    // An object without activePath clears the download root.
    save(msg("global", "download_root"), Json::object());
    EXPECT_FALSE(storage.downloadRoot());
}

TEST_F(StorageActionsTest, ClearProjectReplies)
{
    // Project id p.1 is stored in the folder p_1, which the checks at the end rely on.
    save(msg("projects", "doc", "p.1"), 1);
    // A downloaded-files folder for the same sanitised id, to show that CLEAR_PROJECT removes it
    // too.
    QDir().mkpath(tmp.filePath("root/downloaded-files/p_1"));
    test::LogCapture log;
    // The projectId field of the message is not read: CLEAR_PROJECT takes the id from the payload,
    // so this call counts as missing.
    BridgeMessage onlyProjectId = msg(std::nullopt, std::nullopt, "p.1");
    const Json missing {{"success", false}, {"error", "Missing projectId"}};
    EXPECT_EQ(act(&sa::clearProject, A::clearProject, onlyProjectId, storage), missing);
    // An empty string payload gives the same missing-id reply.
    EXPECT_EQ(act(&sa::clearProject, A::clearProject, withPayload({}, ""), storage), missing);
    // Missing ids are answered without any log line.
    EXPECT_TRUE(log.lines().isEmpty());

    // A numeric payload gives success false, and the error text is also logged under
    // CLEAR_PROJECT.
    const Json wrongType = act(&sa::clearProject, A::clearProject, withPayload({}, 5), storage);
    EXPECT_EQ(wrongType["success"], false);
    EXPECT_TRUE(log.containsBody("Bridge [ERR] CLEAR_PROJECT: " + toQString(wrongType["error"].get<std::string>())));

    EXPECT_EQ(act(&sa::clearProject, A::clearProject, withPayload({}, "p.1"), storage), (Json {{"success", true}}));
    EXPECT_TRUE(log.containsBody("Bridge [INF] CLEAR_PROJECT: wiped all data for project=p.1"));
    EXPECT_FALSE(QFileInfo::exists(tmp.filePath("root/projects/p_1")));
    EXPECT_FALSE(QFileInfo::exists(tmp.filePath("root/downloaded-files/p_1")));
}

// A SAVE whose payload is nested 100,000 deep, as the page sends it (an object in the batch) and
// as the call's JSON text: refused with an answer, nothing written; the route still saves.
TEST_F(StorageActionsTest, SaveOfAPayloadNested100000DeepIsRefusedCleanly)
{
    doubles.storage = &storage;
    HandlerContext context(bridge, doubles.services());
    HostChannel channel;
    // The gate lets every call through.
    channel.setCallGate([] { return true; });
    // Calls addressed to AppBridge go to the dispatcher with the fixture's context.
    channel.setHandler(QStringLiteral("AppBridge"),
                       [&context](Json args) { return dispatch(context, std::move(args)); });
    // 100,000 opening brackets, then as many closing ones.
    std::string deep;
    for (int i = 0; i < 100'000; ++i)
        deep += "[";
    deep += std::string(100'000, ']');
    // The call's JSON with the deep array as its payload, sent first as a raw object inside the
    // batch.
    const std::string call = R"({"action":"SAVE","namespace":"global","key":"deep","payload":)" + deep + "}";
    // The same call serialised as one JSON string, so the nesting only shows once the argument is
    // parsed.
    const std::string asText = dumpJson(Json(call));

    QStringList answers;
    QObject::connect(&channel, &HostChannel::answers, [&answers](const QString& batch) { answers << batch; });
    // A reply may come straight from call() or later through the answers signal; when call()
    // returns empty, this waits for the signal.
    const auto send = [&](const std::string& batch) {
        QString reply = channel.call(toQString(batch));
        if (reply.isEmpty() && test::spinUntil([&] { return !answers.isEmpty(); }))
            reply = answers.takeFirst();
        return reply.toStdString();
    };
    // Batch entries are id, target, arguments and a trailing null; in the reply, 0 marks a failed
    // call and the message names the 64-level limit.
    EXPECT_EQ(send("[[1,\"AppBridge\",[" + call + "],null]]"), R"([[1,0,"JSON nested deeper than 64 levels"]])");
    EXPECT_EQ(send("[[2,\"AppBridge\",[" + asText + "],null]]"), R"([[2,0,"Invalid JSON in the call's argument"]])");
    // Neither refused call wrote the record.
    EXPECT_FALSE(storage.readRecordData(QStringLiteral("deep")));
    // A shallow payload on the same key and route succeeds, marked 1, and is stored.
    EXPECT_EQ(send(R"([[3,"AppBridge",[{"action":"SAVE","namespace":"global","key":"deep","payload":[[1]]}],null]])"),
              R"([[3,1,null]])");
    EXPECT_EQ(storage.readRecordData(QStringLiteral("deep")), Json::parse("[[1]]"));
}
