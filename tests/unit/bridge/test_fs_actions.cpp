/*
 * Tests the file-system and process handlers of fs_actions by calling each handler as the
 * dispatcher would: a JSON payload wrapped in a BridgeMessage, and a HandlerContext built over
 * test doubles. Each test then compares the JSON answer and the files left in a temporary folder.
 * Fixtures are written beforehand with writeText and writeZip, the latter through libzip.
 * ChildStartTest first opens a descriptor without close-on-exec, ignores one signal, blocks
 * another and changes the environment. It then checks through /proc that programs started by
 * RUN_COMMAND, SPAWN_DETACHED_PROCESS and the URL launcher inherit none of this and run in their
 * own session.
 */
#include "bridge/fs_actions.h"
#include "bridge_fixture.h"
#include "common/file_util.h"
#include "platform/child_process.h"
#include "platform/url_launcher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <pthread.h>
#include <unistd.h>
#include <zip.h>

using namespace appshell;
namespace fa = fs_actions;
using A = BridgeActionFromSdk;

namespace {

// Wraps a payload in an otherwise default message, the form a handler receives once the message is
// decoded.
BridgeMessage withPayload(Json payload)
{
    BridgeMessage m;
    m.payload = std::move(payload);
    return m;
}

// Creates the parent folders first. The ASSERT only returns from this helper, so a failed open
// leaves the calling test running with the file missing.
void writeText(const QString& path, const QByteArray& text)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

QByteArray readText(const QString& path) { return readFile(path); }

// An archive with the given entries in order; names ending in "/" are folders.
void writeZip(const QString& path, const std::vector<std::pair<std::string, std::string>>& entries)
{
    QDir().mkpath(QFileInfo(path).path());
    int error = 0;
    // ZIP_TRUNCATE replaces any archive already at the path, so a test can rewrite the same a.zip
    // between cases.
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_TRUE(archive);
    for (const auto& [name, content] : entries) {
        // A trailing slash adds a folder entry. It carries no data and EXTRACT_ZIP does not count
        // it as a file.
        if (!name.empty() && name.back() == '/') {
            ASSERT_GE(zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8), 0);
            continue;
        }
        // libzip takes (and frees) no buffer for an empty entry.
        char* copy = content.empty() ? nullptr : static_cast<char*>(malloc(content.size()));
        if (copy)
            memcpy(copy, content.data(), content.size());
        // With freep set to 1, libzip frees the malloc'd copy itself. The content string is never
        // handed to libzip.
        zip_source_t* source = zip_source_buffer(archive, copy, content.size(), copy ? 1 : 0);
        // ZIP_FL_OVERWRITE lets a later entry with the same name replace an earlier one instead of
        // failing the add.
        ASSERT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE), 0) << name;
    }
    // The archive is only written to disk by zip_close, so a failure here leaves no usable file.
    ASSERT_EQ(zip_close(archive), 0);
}

// The failure answer the handlers give. It has exactly these two keys, so an equality check also
// proves that no other key is present.
Json error(const char* text) { return Json {{"success", false}, {"error", text}}; }

class FsActionsTest : public testing::Test {
protected:
    QString path(const QString& relative) const { return tmp.filePath(relative); }
    std::string spath(const QString& relative) const { return toStd(tmp.filePath(relative)); }

    // Runs a handler as the dispatcher would once the message is decoded, on the doubles.
    Json act(ActionHandler handler, BridgeActionFromSdk action, const BridgeMessage& message)
    {
        // Each call builds a new context over the shared doubles, so a field that a helper sets on
        // doubles stays set for later calls in the same test.
        HandlerContext context(bridge, doubles.services());
        return test::run(handler(context, test::callOf(action, message)));
    }
    Json extract(const Json& payload) { return act(&fa::extractZip, A::extractZip, withPayload(payload)); }
    Json runCommandWith(const BridgeMessage& message) { return act(&fa::runCommand, A::runCommand, message); }
    Json runCommand(const Json& payload) { return runCommandWith(withPayload(payload)); }
    Json listDir(const BridgeMessage& message) { return act(&fa::listDir, A::listDir, message); }
    // DELETE_PATH deletes only inside the context's application support folder.
    Json deletePath(const BridgeMessage& message, const QString& sandbox)
    {
        // The sandbox is stored in the doubles before the call, and every DELETE_PATH check
        // compares against it.
        doubles.appSupportDir = sandbox;
        return act(&fa::deletePath, A::deletePath, message);
    }
    Json deleteFile(LocalStorageService& store, const BridgeMessage& message)
    {
        doubles.storage = &store;
        return act(&fa::deleteFile, A::deleteFile, message);
    }
    Json spawnDetachedProcess(const BridgeMessage& message)
    {
        return act(&fa::spawnDetachedProcess, A::spawnDetachedProcess, message);
    }

    QTemporaryDir tmp;
    test::HandlerDoubles doubles;
    AppBridge bridge {AppBridge::ScriptRunner {}, AppBridge::Callbacks {}};
};

}  // namespace

// Two payloads must both extract next to the archive into "extracted": one with no destDir, and
// one whose destDir is only spaces. Wiping is on by default, so stale.txt is gone after the first
// pass.
TEST_F(FsActionsTest, ExtractZipIntoTheDefaultFolderAfterWipingIt)
{
    writeZip(path("in/a.zip"), {{"top.txt", "top"}, {"d/", ""}, {"d/e/deep.txt", "deep"}, {"empty.txt", ""}});
    writeText(path("in/extracted/stale.txt"), "old");
    for (const Json& payload :
         {Json {{"zipPath", spath("in/a.zip")}}, Json {{"zipPath", spath("in/a.zip")}, {"destDir", "  "}}}) {
        const Json reply = extract(payload);
        // fileCount is 3 for four entries: the "d/" folder entry is not counted, but the empty
        // file is.
        EXPECT_EQ(reply, (Json {{"success", true}, {"extractDir", spath("in/extracted")}, {"fileCount", 3}}));
        EXPECT_EQ(readText(path("in/extracted/d/e/deep.txt")), "deep");
        EXPECT_EQ(readText(path("in/extracted/empty.txt")), "");
        EXPECT_FALSE(QFileInfo::exists(path("in/extracted/stale.txt")));
    }
}

// With wipeDest false, keep.txt survives and x.txt is replaced whole: the shorter new content
// leaves no tail of the old text.
TEST_F(FsActionsTest, ExtractZipWithoutWipingKeepsOtherFilesAndOverwrites)
{
    writeZip(path("a.zip"), {{"x.txt", "new"}});
    writeText(path("out/x.txt"), "old and longer");
    writeText(path("out/keep.txt"), "keep");
    const Json reply = extract({{"zipPath", spath("a.zip")}, {"destDir", spath("out")}, {"wipeDest", false}});
    EXPECT_EQ(reply["fileCount"], 1);
    EXPECT_EQ(readText(path("out/x.txt")), "new");
    EXPECT_EQ(readText(path("out/keep.txt")), "keep");
}

TEST_F(FsActionsTest, ExtractZipErrors)
{
    test::LogCapture log;
    EXPECT_EQ(extract(Json::object()), error("Missing \"zipPath\" in payload"));
    // A message with no payload at all gets the same answer as an empty object.
    EXPECT_EQ(act(&fa::extractZip, A::extractZip, BridgeMessage {}), error("Missing \"zipPath\" in payload"));
    EXPECT_EQ(extract({{"zipPath", ""}}), error("Missing \"zipPath\" in payload"));
    EXPECT_EQ(extract({{"zipPath", spath("none.zip")}}), error(("ZIP not found at " + spath("none.zip")).c_str()));
    // spath("") names the temporary folder itself, and an existing folder is still reported as a
    // ZIP that was not found.
    EXPECT_EQ(extract({{"zipPath", spath("")}}), error(("ZIP not found at " + spath("")).c_str()));
    EXPECT_TRUE(log.lines().isEmpty());  // the table's replies are not logged

    writeText(path("bad.zip"), "not a zip archive");
    // A corrupt archive is the first error here that gets logged, as "Bridge [ERR] EXTRACT_ZIP: "
    // followed by the answer's text.
    const Json corrupt = extract({{"zipPath", spath("bad.zip")}});
    EXPECT_EQ(corrupt["success"], false);
    EXPECT_TRUE(log.containsBody("Bridge [ERR] EXTRACT_ZIP: " + toQString(corrupt["error"].get<std::string>())));
    EXPECT_EQ(extract({{"zipPath", spath("bad.zip")}, {"wipeDest", "yes"}})["success"], false);
    // A payload that is a JSON string rather than an object fails; only its success flag is
    // checked.
    EXPECT_EQ(act(&fa::extractZip, A::extractZip, withPayload("text"))["success"], false);
}

// Each bad name sits between two good entries. Extraction must stop at it, keep what came before,
// write nothing after it and create nothing beside d/e. The error names the entry exactly as
// stored.
TEST_F(FsActionsTest, ExtractZipRefusesEntriesThatEscape)
{
    // Adjacent string literals join, so the last entry is the single name "./../x.txt" and the
    // array holds seven names.
    const std::string names[] = {"../x.txt",
                                 "/abs.txt",
                                 "a/../../x.txt",
                                 "a\\..\\..\\x.txt",
                                 "C:/x.txt",
                                 "..",
                                 "./"
                                 "../x.txt"};
    for (const std::string& bad : names) {
        SCOPED_TRACE(bad);
        QTemporaryDir dir;
        writeZip(dir.filePath("a.zip"), {{"first.txt", "1"}, {bad, "evil"}, {"last.txt", "2"}});
        const Json reply =
            extract({{"zipPath", toStd(dir.filePath("a.zip"))}, {"destDir", toStd(dir.filePath("d/e"))}});
        EXPECT_EQ(reply["success"], false);
        EXPECT_EQ(reply["error"], "Refusing archive entry outside the destination: " + bad);
        EXPECT_EQ(readText(dir.filePath("d/e/first.txt")), "1");  // entries before it stay
        EXPECT_FALSE(QFileInfo::exists(dir.filePath("d/e/last.txt")));
        QStringList outside = QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        // The case's own folder may hold only the archive and the destination chain d/e.
        EXPECT_EQ(outside, (QStringList {"a.zip", "d"}));
        EXPECT_EQ(QDir(dir.filePath("d")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList {"e"});
    }
    // The absolute entry must not have been written at the file-system root either.
    EXPECT_FALSE(QFileInfo::exists("/abs.txt"));
}

// Two links already inside the destination, one to a folder and one to a file, must not be
// followed by an entry's path. Both entries fail, and the folder the links point into stays empty.
TEST_F(FsActionsTest, ExtractZipDoesNotFollowLinksLeftInTheDestination)
{
    QDir().mkpath(path("outside"));
    QDir().mkpath(path("out"));
    ASSERT_TRUE(QFile::link(path("outside"), path("out/link")));
    ASSERT_TRUE(QFile::link(path("outside/target.txt"), path("out/file-link")));
    for (const char* name : {"link/x.txt", "file-link"}) {
        writeZip(path("a.zip"), {{name, "evil"}});
        const Json reply = extract({{"zipPath", spath("a.zip")}, {"destDir", spath("out")}, {"wipeDest", false}});
        EXPECT_EQ(reply["success"], false) << name;
    }
    EXPECT_TRUE(QDir(path("outside")).isEmpty());

    // Wiping removes a link at the destination itself, never what it points to.
    writeText(path("outside/keep.txt"), "keep");
    ASSERT_TRUE(QFile::link(path("outside"), path("dest-link")));
    writeZip(path("a.zip"), {{"x.txt", "x"}});
    EXPECT_EQ(extract({{"zipPath", spath("a.zip")}, {"destDir", spath("dest-link")}})["success"], true);
    // After a wiping extract, the destination is a real folder holding the archive's files, no
    // longer the link.
    EXPECT_TRUE(QFileInfo(path("dest-link")).isDir() && !QFileInfo(path("dest-link")).isSymLink());
    EXPECT_EQ(readText(path("outside/keep.txt")), "keep");
}

TEST_F(FsActionsTest, ListDir)
{
    writeText(path("d/ten.bin"), "0123456789");
    QDir().mkpath(path("d/sub"));
    writeText(path("d/sub/inner.txt"), "abc");
    Json reply = listDir(withPayload({{"path", spath("d")}}));
    ASSERT_EQ(reply["success"], true);
    Json entries = reply["entries"];
    // Entry order is not fixed, so the list is sorted by name before comparing. Folders report
    // size null and files report their byte count.
    std::sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) { return a["name"] < b["name"]; });
    EXPECT_EQ(entries, Json::parse(R"([
        {"name":"sub","path":")" + spath("d/sub")
                                   + R"(","isFile":false,"isDir":true,"size":null},
        {"name":"ten.bin","path":")"
                                   + spath("d/ten.bin") + R"(","isFile":true,"isDir":false,"size":10}])"));

    // Recursive listings follow links and still end on a loop; links are neither files nor folders.
    ASSERT_TRUE(QFile::link(path("d"), path("d/sub/loop")));
    reply = listDir(withPayload({{"path", spath("d")}, {"recursive", true}}));
    QStringList names;
    for (const Json& e : reply["entries"]) {
        // Paths are cut to what follows the listed folder, for example "/sub/inner.txt".
        names << toQString(e["path"].get<std::string>()).mid(path("d").size());
        if (e["name"] == "loop") {
            EXPECT_EQ(e, (Json {{"name", "loop"},
                                {"path", spath("d/sub/loop")},
                                {"isFile", false},
                                {"isDir", false},
                                {"size", nullptr}}));
        }
    }
    EXPECT_TRUE(names.contains("/sub/inner.txt"));
    EXPECT_TRUE(names.contains("/sub/loop"));
    // This bound shows that the loop through sub/loop was not walked over and over; the exact
    // count is not fixed.
    EXPECT_LT(names.size(), 20);

    EXPECT_EQ(listDir(withPayload(Json::object())), error("Missing \"path\" in payload"));
    EXPECT_EQ(listDir(withPayload({{"path", spath("d/ten.bin")}})),
              error(("Directory not found: " + spath("d/ten.bin")).c_str()));
    // A recursive flag that is not a boolean makes the listing fail.
    EXPECT_EQ(listDir(withPayload({{"path", spath("d")}, {"recursive", 1}}))["success"], false);
}

TEST_F(FsActionsTest, DeletePathStaysInsideTheSandbox)
{
    // The sandbox is data/App. The fixtures add a sibling differing only in case, a sibling
    // sharing its name as a prefix, and a link inside the sandbox that points outside it.
    const QString box = path("data/App");
    writeText(box + "/x/file.txt", "x");
    writeText(path("data/app/sibling.txt"), "differently cased sibling");
    writeText(path("data/App2/file.txt"), "prefix sibling");
    writeText(path("outside/keep.txt"), "keep");
    ASSERT_TRUE(QFile::link(path("outside"), box + "/link"));
    auto del = [&](const QString& p) { return deletePath(withPayload({{"path", toStd(p)}}), box); };
    auto refused = [&](const QString& normal) {
        return error(
            ("Refusing to delete outside app support dir. path=" + toStd(normal) + ", sandbox=" + toStd(box)).c_str());
    };

    EXPECT_EQ(del(path("data")), refused(path("data")));
    // The refusal message shows the normalised path: box + "/../x" becomes data/x, which lies
    // outside.
    EXPECT_EQ(del(box + "/../x"), refused(path("data/x")));
    // Both the case-only difference and the shared name prefix count as outside, so the check is
    // neither case-insensitive nor a plain string-prefix test.
    EXPECT_EQ(del(path("data/app/sibling.txt")), refused(path("data/app/sibling.txt")));
    EXPECT_EQ(del(path("data/App2")), refused(path("data/App2")));
    EXPECT_EQ(del(box + "/link/keep.txt"), refused(box + "/link/keep.txt"));  // through a link
    // "\" is a name character here: this names a file beside the sandbox.
    EXPECT_EQ(del(box + "\\..\\..\\outside"), refused(box + "\\..\\..\\outside"));
    EXPECT_EQ(readText(path("outside/keep.txt")), "keep");
    EXPECT_TRUE(QFileInfo::exists(path("data/app/sibling.txt")));
    EXPECT_TRUE(QFileInfo::exists(path("data/App2/file.txt")));

    // A missing path inside the sandbox succeeds with deleted false.
    EXPECT_EQ(del(box + "/missing"), (Json {{"success", true}, {"deleted", false}}));
    EXPECT_EQ(del(box + "/link"), (Json {{"success", true}, {"deleted", true}}));
    EXPECT_EQ(readText(path("outside/keep.txt")), "keep");  // the link went, not its target
    // Doubled slashes and "." segments are normalised before the check, so this still deletes
    // x/file.txt.
    EXPECT_EQ(del(box + "//x/./file.txt"), (Json {{"success", true}, {"deleted", true}}));
    // The sandbox folder itself may be deleted, along with everything still in it.
    EXPECT_EQ(del(box), (Json {{"success", true}, {"deleted", true}}));
    EXPECT_FALSE(QFileInfo::exists(box));

    EXPECT_EQ(deletePath(withPayload(Json::object()), box), error("Missing \"path\" in payload"));
    // A path containing a NUL character fails.
    EXPECT_EQ(deletePath(withPayload({{"path", toStd(box + QChar(0) + "/x")}}), box)["success"], false);
}

// Relative paths resolve against the process's current folder, so the test moves into box and
// moves back at the end. Using EXPECT rather than ASSERT keeps that restore reachable.
TEST_F(FsActionsTest, DeletePathResolvesRelativePathsFromTheCurrentFolder)
{
    const QString box = path("box");
    writeText(box + "/f.txt", "f");
    const QString before = QDir::currentPath();
    QDir::setCurrent(box);
    EXPECT_EQ(deletePath(withPayload({{"path", "f.txt"}}), box), (Json {{"success", true}, {"deleted", true}}));
    EXPECT_EQ(deletePath(withPayload({{"path", "../box2"}}), box)["success"], false);
    QDir::setCurrent(before);
}

// The store's downloaded-files area is root/downloaded-files. A file that does not exist answers
// success false with no error key, and neither that answer nor the missing-path answer is logged.
TEST_F(FsActionsTest, DeleteFileUsesTheDownloadedFilesArea)
{
    CryptoService crypto("test");
    crypto.init();
    LocalStorageService storage(path("root"), crypto);
    storage.init();
    writeText(path("root/downloaded-files/p1/a.mp3"), "a");
    writeText(path("root/keep.txt"), "keep");
    test::LogCapture log;
    EXPECT_EQ(deleteFile(storage, withPayload(Json::object())), error("Missing path"));
    EXPECT_EQ(deleteFile(storage, withPayload({{"path", "p1/none.mp3"}})), (Json {{"success", false}}));
    EXPECT_EQ(deleteFile(storage, withPayload({{"path", "p1/a.mp3"}})), (Json {{"success", true}}));
    EXPECT_FALSE(QFileInfo::exists(path("root/downloaded-files/p1/a.mp3")));
    EXPECT_TRUE(log.lines().isEmpty());
    // Folder segments are sanitised ("..": "__"), so these name files inside the area that do not
    // exist; an absolute path is refused.
    EXPECT_EQ(deleteFile(storage, withPayload({{"path", "../keep.txt"}})), (Json {{"success", false}}));
    EXPECT_EQ(deleteFile(storage, withPayload({{"path", "p1/../../keep.txt"}})), (Json {{"success", false}}));
    // An absolute path is refused with its text in the error.
    EXPECT_EQ(deleteFile(storage, withPayload({{"path", "/etc/hostname"}}))["error"],
              "Refusing path outside its folder: /etc/hostname");
    // The fall-back candidates of a download root are not sanitised: a climbing path is refused.
    QDir().mkpath(path("dl"));
    storage.saveRecord(StorageNamespace::global, "download_root", Json {{"activePath", spath("dl")}});
    storage.loadDownloadRoot();
    EXPECT_EQ(deleteFile(storage, withPayload({{"path", "p1/../../keep.txt"}}))["error"],
              "Refusing path outside its folder: p1/../../keep.txt");
    EXPECT_EQ(readText(path("root/keep.txt")), "keep");
    // Exactly two refusals are logged: the absolute path and the climbing path under the download
    // root.
    EXPECT_EQ(log.bodies().filter("Bridge [ERR] DELETE_FILE: Refusing path outside its folder: ").size(), 2);
}

TEST_F(FsActionsTest, RunCommandRunsTheProgramWithoutAShell)
{
    // success means the program ran, so a non-zero exit code still answers true. stdout and stderr
    // are captured separately.
    EXPECT_EQ(runCommand({{"command", "sh"}, {"args", {"-c", "echo out; echo err >&2; exit 3"}}}),
              (Json {{"success", true}, {"exitCode", 3}, {"stdout", "out\n"}, {"stderr", "err\n"}}));
    // Arguments reach the program as they are: nothing expands or splits them.
    const Json literal = runCommand({{"command", "printf"}, {"args", {"%s|", "$(id) `id`", "a b;c", "*"}}});
    EXPECT_EQ(literal["stdout"], "$(id) `id`|a b;c|*|");
    EXPECT_EQ(runCommand({{"command", "cat"}})["exitCode"], 0);  // stdin is closed, not left open
    // A program killed by a signal reports the negated signal number as its exit code.
    EXPECT_EQ(runCommand({{"command", "sh"}, {"args", {"-c", "kill -9 $$"}}})["exitCode"], -9);

    test::LogCapture log;
    // Missing-payload answers are not logged. A program that cannot be started is logged, and a
    // non-string argument makes the call fail.
    EXPECT_EQ(runCommandWith(BridgeMessage {}), error("Missing payload with command"));
    EXPECT_EQ(runCommand("ls"), error("Missing payload with command"));
    EXPECT_EQ(runCommand(Json::object()), error("Missing \"command\" in payload"));
    EXPECT_TRUE(log.lines().isEmpty());
    const Json notFound = runCommand({{"command", "/no/such/program"}});
    EXPECT_EQ(notFound["success"], false);
    EXPECT_TRUE(log.containsBody("Bridge [ERR] RUN_COMMAND: " + toQString(notFound["error"].get<std::string>())));
    EXPECT_EQ(runCommand({{"command", "echo"}, {"args", {"a", 1}}})["success"], false);
}

TEST_F(FsActionsTest, SpawnDetachedProcessOutlivesItsParentSession)
{
    EXPECT_EQ(spawnDetachedProcess(withPayload(Json::object())), error("Missing \"exePath\" in payload"));
    EXPECT_EQ(spawnDetachedProcess(withPayload({{"exePath", "/no/such/exe"}})),
              error("Executable not found: /no/such/exe"));

    const Json reply = spawnDetachedProcess(withPayload({{"exePath", "/bin/sleep"}, {"args", {"30"}}}));
    ASSERT_EQ(reply["success"], true);
    const pid_t pid = reply["pid"].get<pid_t>();
    ASSERT_GT(pid, 0);
    // Its own session, and not our child: closing the shell's terminal or process group does not
    // reach it.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string comm, state;
    int parsedPid = 0, ppid = 0, pgrp = 0, session = 0;
    stat >> parsedPid >> comm >> state >> ppid >> pgrp >> session;
    EXPECT_EQ(comm, "(sleep)");
    EXPECT_NE(session, getsid(0));
    // The process is not our child, so it is killed by pid at the end rather than through a
    // process handle.
    EXPECT_NE(ppid, getpid());
    ::kill(pid, SIGKILL);
}

// Each probe takes the bare path string as its payload, not an object.
TEST_F(FsActionsTest, Probes)
{
    // A UTF-8 byte order mark followed by text; readSystemFile returns it with the mark kept.
    writeText(path("f.txt"), QByteArray("\xEF\xBB\xBFh\xC3\xA9llo"));
    // A lone high byte and a cut-off two-byte sequence are not valid UTF-8. readSystemFile answers
    // null for both and logs each one under readFileAsString.
    writeText(path("latin1.txt"), "caf\xE9");
    writeText(path("cut.txt"), "ab\xC3");
    QDir().mkpath(path("dir"));
    const auto fileExists = [this](const BridgeMessage& m) { return act(&fa::fileExists, A::fileExists, m); };
    const auto directoryExists = [this](const BridgeMessage& m) {
        return act(&fa::directoryExists, A::directoryExists, m);
    };
    const auto readSystemFile = [this](const BridgeMessage& m) {
        return act(&fa::readSystemFile, A::readSystemFile, m);
    };
    auto probe = [](const auto& fn, const Json& payload) { return fn(withPayload(payload)); };
    EXPECT_EQ(probe(fileExists, spath("f.txt")), true);
    EXPECT_EQ(probe(fileExists, spath("dir")), false);
    EXPECT_EQ(probe(directoryExists, spath("dir")), true);
    EXPECT_EQ(probe(directoryExists, spath("f.txt")), false);
    // An empty path and a message with no payload both answer false rather than failing.
    EXPECT_EQ(probe(fileExists, ""), false);
    EXPECT_EQ(directoryExists(BridgeMessage {}), false);
    EXPECT_EQ(probe(readSystemFile, spath("f.txt")), "\xEF\xBB\xBFh\xC3\xA9llo");
    EXPECT_EQ(probe(readSystemFile, spath("none")), nullptr);
    EXPECT_EQ(probe(readSystemFile, spath("dir")), nullptr);
    EXPECT_EQ(readSystemFile(BridgeMessage {}), nullptr);

    test::LogCapture log;
    EXPECT_EQ(probe(readSystemFile, spath("latin1.txt")), nullptr);
    EXPECT_EQ(probe(readSystemFile, spath("cut.txt")), nullptr);
    EXPECT_EQ(log.bodies().filter("FsProbe [ERR] readFileAsString(" + path("")).size(), 2);
    // A path with an embedded NUL answers false and logs a fileExists error.
    EXPECT_EQ(probe(fileExists, std::string("a\0b", 3)), false);
    EXPECT_TRUE(log.bodies().last().startsWith("FsProbe [ERR] fileExists("));

    // A payload of another type is not the probe's to catch.
    EXPECT_THROW(probe(fileExists, 5), TypeError);
    EXPECT_THROW(probe(readSystemFile, Json::object()), TypeError);
}

namespace {

// What a started program holds from us: read from /proc while it runs.
struct ChildView {
    // Names of the open descriptors as listed under /proc/<pid>/fd, for example "0".
    QStringList fds;
    QString blocked;  // SigBlk of /proc/<pid>/status
    QString ignored;  // SigIgn
    // The session id, the sixth field of /proc/<pid>/stat.
    qint64 session = 0;
    // NAME=value lines from /proc/<pid>/environ, which holds the environment the program started
    // with.
    QStringList environment;
};

// Parses the four sections that `childViewScript` (or readChildView) produces.
ChildView parseChildView(const QString& text)
{
    ChildView view;
    const QStringList sections = text.split(QStringLiteral("---\n"));
    // Any other section count, such as from a script that failed partway, yields an empty view,
    // and the checks on it then fail.
    if (sections.size() != 4)
        return view;
    for (const QString& line : sections[0].split(u'\n')) {
        if (line.startsWith(QLatin1String("SigBlk:")))
            view.blocked = line.mid(7).trimmed();
        if (line.startsWith(QLatin1String("SigIgn:")))
            view.ignored = line.mid(7).trimmed();
    }
    // pid (comm) state ppid pgrp session ...; comm has no spaces for the programs used here.
    view.session = sections[1].split(u' ').value(5).toLongLong();
    view.fds = sections[2].split(u'\n', Qt::SkipEmptyParts);
    view.environment = sections[3].split(u'\n', Qt::SkipEmptyParts);
    return view;
}

// Run by sh: describes the shell process itself in the sections parseChildView reads. Its own
// status and stat are read with builtins: while sh starts a program it blocks every signal for a
// moment, which a reader started by it would see.
constexpr const char* kChildViewScript =
    "while read -r line; do echo \"$line\"; done < /proc/$$/status; echo ---; "
    "read -r stat < /proc/$$/stat; echo \"$stat\"; echo ---; ls /proc/$$/fd; echo ---; "
    "tr '\\0' '\\n' < /proc/$$/environ";

ChildView readChildView(qint64 pid)
{
    // Builds the same four sections from outside the process, so parseChildView reads both sources
    // alike. The stat line gets its own newline before the separator.
    const QString dir = QStringLiteral("/proc/%1/").arg(pid);
    const QString fds =
        QDir(dir + QStringLiteral("fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).join(u'\n');
    return parseChildView(QString::fromLocal8Bit(readFile(dir + QStringLiteral("status"))) + QStringLiteral("---\n")
                          + QString::fromLocal8Bit(readFile(dir + QStringLiteral("stat"))) + QStringLiteral("\n---\n")
                          + fds + QStringLiteral("\n---\n")
                          + QString::fromLocal8Bit(readFile(dir + QStringLiteral("environ")).replace('\0', '\n')));
}

// A program just past exec still has its loader's files open for a moment: the view is taken once
// `sleep` sleeps (its own code runs), however long it took to get there.
ChildView settledChildView(qint64 pid)
{
    // Waits until the kernel shows the process blocked in nanosleep. A timeout is recorded as a
    // failure, but the view is still read.
    EXPECT_TRUE(test::spinUntil([pid] {
        QFile wchan(QStringLiteral("/proc/%1/wchan").arg(pid));
        return wchan.open(QIODevice::ReadOnly) && wchan.readAll().contains("nanosleep");
    }));
    return readChildView(pid);
}

// Every way the shell starts a program: RUN_COMMAND, SPAWN_DETACHED_PROCESS and the desktop's URL
// opener (a stand-in xdg-open on PATH that records its process id and then becomes `sleep`).
class ChildStartTest : public FsActionsTest {
protected:
    // The launcher script writes its pid under a temporary name and renames it, so a reader never
    // sees a half-written file. It then execs sleep, which keeps the same pid.
    static void SetUpTestSuite()
    {
        fakeBin = new QTemporaryDir;
        const QString opener = fakeBin->filePath(QStringLiteral("xdg-open"));
        writeText(opener, "#!/bin/sh\necho $$ > \"$APPSHELL_TEST_PIDFILE.tmp\"\nmv \"$APPSHELL_TEST_PIDFILE.tmp\" "
                          "\"$APPSHELL_TEST_PIDFILE\"\nexec sleep 30\n");
        QFile::setPermissions(opener, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Prepended to PATH so that this xdg-open is found before any installed one.
        qputenv("PATH", fakeBin->path().toLocal8Bit() + ':' + qgetenv("PATH"));
        qputenv("APPSHELL_TEST_PIDFILE", fakeBin->filePath(QStringLiteral("opener.pid")).toLocal8Bit());
        qputenv("APPSHELL_TEST_MARK", "as started");
        // The shell's main keeps the environment before it sets its browser's switches.
        captureLaunchEnvironment();
        // Both are changed after the capture. A child that shows "changed later" or the flags got
        // the live environment instead of the captured one.
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--set-by-the-shell");
        qputenv("APPSHELL_TEST_MARK", "changed later");
    }
    static void TearDownTestSuite()
    {
        delete fakeBin;
        qunsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    }

    // Leaks into every child unless children start clean: a descriptor without close-on-exec, an
    // ignored and a blocked signal.
    void SetUp() override
    {
        // Opened without O_CLOEXEC, so the descriptor survives exec unless the starter closes it.
        // It is at least 3 because 0 to 2 are already taken.
        leakedFd = ::open("/dev/null", O_RDONLY);
        ASSERT_GE(leakedFd, 3);
        // SIGUSR2 is ignored and SIGUSR1 is blocked in this thread. Both states pass across exec,
        // and every child is expected to show empty SigIgn and SigBlk masks.
        previousUsr2 = std::signal(SIGUSR2, SIG_IGN);
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &previousMask), 0);
    }
    // Restores the descriptor, the handler and the mask so later tests run with the state they had
    // before.
    void TearDown() override
    {
        ::close(leakedFd);
        std::signal(SIGUSR2, previousUsr2);
        ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    }

    static inline QTemporaryDir* fakeBin = nullptr;
    int leakedFd = -1;
    void (*previousUsr2)(int) = nullptr;
    sigset_t previousMask {};
};

}  // namespace

TEST_F(ChildStartTest, ChildrenStartCleanInTheirOwnSessionWithTheLaunchEnvironment)
{
    struct Case {
        const char* name;
        std::function<std::optional<qint64>(ChildView&)> start;  // pid to kill, if any
    } cases[] = {
        {"RUN_COMMAND",
         [this](ChildView& view) -> std::optional<qint64> {
             // The shell describes itself and exits, so its view comes from stdout and there is no
             // process left to kill.
             const Json reply = runCommand({{"command", "sh"}, {"args", {"-c", kChildViewScript}}});
             EXPECT_EQ(reply["success"], true) << reply.dump();
             EXPECT_EQ(reply["exitCode"], 0) << reply.dump();
             view = parseChildView(toQString(reply.value("stdout", "")));
             return std::nullopt;
         }},
        {"SPAWN_DETACHED_PROCESS",
         [this](ChildView& view) -> std::optional<qint64> {
             const Json reply = spawnDetachedProcess(withPayload({{"exePath", "/bin/sleep"}, {"args", {"30"}}}));
             EXPECT_EQ(reply["success"], true) << reply.dump();
             // A missing pid gives 0, whose /proc files never read as sleep, so the waits below
             // fail.
             const qint64 pid = reply.value("pid", qint64(0));
             // The program is running once its name is sleep's (before exec it is ours).
             EXPECT_TRUE(
                 test::spinUntil([&] { return readFile(QStringLiteral("/proc/%1/comm").arg(pid)) == "sleep\n"; }));
             view = settledChildView(pid);
             return pid;
         }},
        {"URL opener",
         [](ChildView& view) -> std::optional<qint64> {
             // The old pid file is removed first, so the wait below only sees this launch's pid.
             const QString pidFile = fakeBin->filePath(QStringLiteral("opener.pid"));
             QFile::remove(pidFile);
             EXPECT_TRUE(UrlLauncher::create()->launch(QUrl(QStringLiteral("https://example.com/")),
                                                       UrlLauncher::Mode::externalApplication));
             EXPECT_TRUE(test::spinUntil([&] { return QFileInfo::exists(pidFile); }));
             // The script recorded its own pid and then exec'd sleep, so this pid is the sleeping
             // program once its comm reads sleep.
             const qint64 pid = readFile(pidFile).trimmed().toLongLong();
             EXPECT_TRUE(
                 test::spinUntil([&] { return readFile(QStringLiteral("/proc/%1/comm").arg(pid)) == "sleep\n"; }));
             view = settledChildView(pid);
             return pid;
         }},
    };
    for (const Case& c : cases) {
        ChildView view;
        const std::optional<qint64> pid = c.start(view);
        // Exactly 0, 1 and 2: leakedFd or any other inherited descriptor would add an entry.
        EXPECT_EQ(view.fds, (QStringList {"0", "1", "2"})) << c.name << ": fd " << leakedFd << " was left open";
        // Empty masks show that neither the blocked SIGUSR1 nor the ignored SIGUSR2 reached the
        // child.
        EXPECT_EQ(view.blocked, "0000000000000000") << c.name;
        EXPECT_EQ(view.ignored, "0000000000000000") << c.name;
        EXPECT_GT(view.session, 0) << c.name;
        // Its own session, different from the test process's session.
        EXPECT_NE(view.session, ::getsid(0)) << c.name;
        // The child sees the environment as captureLaunchEnvironment() saved it, not as it was
        // changed afterwards.
        EXPECT_TRUE(view.environment.contains("APPSHELL_TEST_MARK=as started")) << c.name;
        EXPECT_TRUE(view.environment.filter("QTWEBENGINE_CHROMIUM_FLAGS").isEmpty()) << c.name;
        if (pid)
            ::kill(pid_t(*pid), SIGKILL);
    }
}
