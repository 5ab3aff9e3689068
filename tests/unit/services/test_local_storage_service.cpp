#include "common/errors.h"
#include "common/file_util.h"
#include "services/crypto_service.h"
#include "services/local_storage_service.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace appshell;
using NS = StorageNamespace;

namespace {

void writeText(const QString& path, const QByteArray& text)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

bool hasBodyStartingWith(const test::LogCapture& log, const QString& prefix)
{
    const QStringList bodies = log.bodies();
    return std::any_of(bodies.begin(), bodies.end(), [&](const QString& b) { return b.startsWith(prefix); });
}

class LocalStorageTest : public testing::Test {
protected:
    LocalStorageTest() : crypto("test"), storage(tmp.filePath("root"), crypto)
    {
        crypto.init();
        storage.init();
        // Something outside the root that no refused operation may touch.
        writeText(tmp.filePath("outside/keep.txt"), "keep");
    }
    QString root() const { return tmp.filePath("root"); }
    bool outsideIntact() const { return QFile::exists(tmp.filePath("outside/keep.txt")); }
    void setDownloadRoot(const QString& dir)
    {
        // A root is a folder the user picked: it exists.
        QDir().mkpath(dir);
        storage.saveRecord(NS::global, "download_root", Json {{"activePath", toStd(dir)}});
        storage.loadDownloadRoot();
    }

    QTemporaryDir tmp;
    CryptoService crypto;
    LocalStorageService storage;
};

}  // namespace

TEST(LocalStorage, InitCreatesTheNamespaceFoldersAndLogsTheRoot)
{
    QTemporaryDir tmp;
    CryptoService crypto("test");
    crypto.init();
    LocalStorageService storage(tmp.filePath("r"), crypto);
    test::LogCapture log;
    storage.init();
    storage.init();
    for (const char* folder : {"__global", "projects", "static-sdk-assets", "downloaded-files"})
        EXPECT_TRUE(QFileInfo(tmp.filePath("r/") + folder).isDir()) << folder;
    EXPECT_EQ(log.bodies().count("Storage [OK ] Initialized at " + tmp.filePath("r")), 1);
}

TEST(LocalStorage, OperationsBeforeInitRaiseTheStateError)
{
    QTemporaryDir tmp;
    CryptoService crypto("test");
    crypto.init();
    LocalStorageService storage(tmp.path(), crypto);
    const std::vector<std::function<void()>> ops {
        [&] { storage.readJson(NS::global, "a"); },
        [&] { storage.writeJson(NS::global, "a", Json::object()); },
        [&] { storage.saveRecord(NS::global, "a", 1); },
        [&] { storage.deleteRecord(NS::global, "a"); },
        [&] { storage.listKeys(NS::global); },
        [&] { storage.clearProject("p"); },
        [&] { storage.filePath(NS::projects, "p/x"); },
        [&] { storage.downloadedFilesDir(); },
        [&] { storage.writeDownloadedFile("p/x", "x"); },
        [&] { storage.deleteDownloadedFile("p/x"); },
        [&] { storage.resolveDownloadedFile("p/x"); },
    };
    for (size_t i = 0; i < ops.size(); ++i) {
        try {
            ops[i]();
            ADD_FAILURE() << "operation " << i << " did not fail";
        } catch (const StateError& e) {
            EXPECT_STREQ(e.what(),
                         "LocalStorageService not initialized. Call LocalStorageService.instance.init() first.");
        }
    }
    EXPECT_TRUE(QDir(tmp.path()).isEmpty());
}

TEST(LocalStorage, SanitizeSegmentKeepsOnlyAsciiLettersDigitsUnderscoreAndDash)
{
    const std::pair<QString, QString> rows[] = {
        {"aZ09_-", "aZ09_-"},
        {".", "_"},
        {"..", "__"},
        {"a b.c", "a_b_c"},
        {QString::fromUtf8("é"), "_"},
        {QString::fromUtf8("😀"), "__"},
        {QString("a\\b"), "a_b"},
        {QString(QChar(0)) + "x\n", "_x_"},
    };
    for (const auto& [in, out] : rows)
        EXPECT_EQ(LocalStorageService::sanitizeSegment(in), out) << in.toStdString();
}

TEST_F(LocalStorageTest, RecordPathsSanitiseEverySegment)
{
    EXPECT_EQ(storage.recordPath(NS::projects, "p1/a b/c.d"), root() + "/projects/p1/a_b/c_d.enc");
    EXPECT_EQ(storage.recordPath(NS::global, ""), root() + "/__global/.enc");
    EXPECT_EQ(storage.recordPath(NS::global, "a//b"), storage.recordPath(NS::global, "a/b"));
    // Climbing keys become ordinary names inside the namespace folder.
    EXPECT_EQ(storage.recordPath(NS::global, "../../x"), root() + "/__global/__/__/x.enc");
    EXPECT_EQ(storage.recordPath(NS::global, "/etc/passwd"), root() + "/__global/etc/passwd.enc");

    storage.saveRecord(NS::projects, "p1/a b/c.d", "v");
    EXPECT_TRUE(QFile::exists(root() + "/projects/p1/a_b/c_d.enc"));
    EXPECT_EQ(storage.readJson(NS::projects, "p1/a b/c.d")->at("data"), "v");
    storage.saveRecord(NS::global, "../../x", 1);
    EXPECT_TRUE(QFile::exists(root() + "/__global/__/__/x.enc"));
    EXPECT_TRUE(outsideIntact());
}

TEST_F(LocalStorageTest, SaveRecordWritesTheEnvelopeAndKeepsCreatedAt)
{
    storage.saveRecord(NS::global, "doc", Json {{"a", 1}}, QString("e1"));
    const Json first = *storage.readJson(NS::global, "doc");
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string> {"createdAt", "updatedAt", "etag", "data"}));
    EXPECT_EQ(first["etag"], "e1");
    EXPECT_EQ(first["data"], (Json {{"a", 1}}));

    QThread::msleep(3);
    storage.saveRecord(NS::global, "doc", Json::array({1, 2}));
    const Json second = *storage.readJson(NS::global, "doc");
    EXPECT_EQ(second["createdAt"], first["createdAt"]);
    EXPECT_NE(second["updatedAt"], first["updatedAt"]);
    EXPECT_FALSE(second.contains("etag"));
    EXPECT_EQ(second["data"], Json::array({1, 2}));

    // One line of Base64, no line break, no temporary file left beside it.
    const QByteArray raw = readFile(storage.recordPath(NS::global, "doc"));
    EXPECT_FALSE(raw.contains('\n'));
    EXPECT_EQ(crypto.decryptJson(QString::fromUtf8(raw)), second);
    EXPECT_EQ(QDir(root() + "/__global").entryList(QDir::Files | QDir::Hidden), QStringList {"doc.enc"});
}

TEST_F(LocalStorageTest, TimestampsAreUtcIsoWithMillisecondsAndOptionalMicroseconds)
{
    static const QRegularExpression form(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?Z$)");
    for (int i = 0; i < 50; ++i) {
        const QString stamp = LocalStorageService::utcTimestamp();
        const QRegularExpressionMatch match = form.match(stamp);
        ASSERT_TRUE(match.hasMatch()) << stamp.toStdString();
        EXPECT_NE(match.captured(1), "000");
        EXPECT_LE(std::abs(QDateTime::fromString(stamp.left(23) + "Z", Qt::ISODateWithMs)
                               .msecsTo(QDateTime::currentDateTimeUtc())),
                  5000);
    }
}

TEST_F(LocalStorageTest, UnreadableDocumentsReadAsMissingAndAreLogged)
{
    writeText(storage.recordPath(NS::global, "plain"), R"({"a":1})");
    writeText(storage.recordPath(NS::global, "notutf8"), "\xff\xfe\x00\x01");
    storage.writeJson(NS::global, "list", Json::object());
    writeText(storage.recordPath(NS::global, "list"), crypto.encryptJson(Json::array({1})).toUtf8());
    test::LogCapture log;
    for (const char* key : {"plain", "notutf8", "list"}) {
        EXPECT_FALSE(storage.readJson(NS::global, key)) << key;
        EXPECT_TRUE(hasBodyStartingWith(log, QStringLiteral("Storage [ERR] readJson error for ") + key + ": ")) << key;
    }
    EXPECT_FALSE(storage.readJson(NS::global, "absent"));
    EXPECT_FALSE(storage.readRecordData("absent"));
    // An unreadable document is replaced by the next save, with a new createdAt.
    storage.saveRecord(NS::global, "plain", 5);
    EXPECT_EQ(storage.readRecordData("plain"), Json(5));
}

TEST_F(LocalStorageTest, ReadRecordDataGivesDataOrTheWholeDocument)
{
    storage.writeJson(NS::global, "bare", Json {{"x", 1}});
    EXPECT_EQ(storage.readRecordData("bare"), (Json {{"x", 1}}));
    storage.saveRecord(NS::global, "wrapped", nullptr);
    EXPECT_EQ(storage.readRecordData("wrapped"), Json(nullptr));
}

TEST_F(LocalStorageTest, DeleteAndListKeys)
{
    EXPECT_TRUE(storage.listKeys(NS::projects, QString("nope")).isEmpty());
    writeText(root() + "/projects/p/x.enc", "x");
    writeText(root() + "/projects/p/y.txt", "y");
    QDir().mkpath(root() + "/projects/p/z");
    writeText(root() + "/projects/p/z/deep.enc", "d");
    EXPECT_EQ(storage.listKeys(NS::projects, QString("p")), QStringList {"x"});
    EXPECT_EQ(storage.listKeys(NS::projects), QStringList {});

    storage.saveRecord(NS::global, "", 1);
    storage.saveRecord(NS::global, "a", 1);
    QStringList global = storage.listKeys(NS::global);
    global.sort();
    EXPECT_EQ(global, (QStringList {"", "a"}));

    EXPECT_TRUE(storage.deleteRecord(NS::global, "a"));
    EXPECT_FALSE(storage.deleteRecord(NS::global, "a"));
    EXPECT_FALSE(storage.readJson(NS::global, "a"));
}

TEST_F(LocalStorageTest, ClearProjectDeletesTheSanitisedProjectFoldersOnly)
{
    setDownloadRoot(tmp.filePath("dl"));
    writeText(root() + "/projects/p_1/doc.enc", "x");
    writeText(root() + "/downloaded-files/p_1/a.mp3", "x");
    writeText(tmp.filePath("dl/p_1/b.mp3"), "x");
    writeText(root() + "/projects/p_2/doc.enc", "x");
    // A link inside the project's folder is removed as a link; its target stays.
    ASSERT_TRUE(QFile::link(tmp.filePath("outside"), root() + "/projects/p_1/link"));

    storage.clearProject("p.1");
    EXPECT_FALSE(QFileInfo::exists(root() + "/projects/p_1"));
    EXPECT_FALSE(QFileInfo::exists(root() + "/downloaded-files/p_1"));
    EXPECT_FALSE(QFileInfo::exists(tmp.filePath("dl/p_1")));
    EXPECT_TRUE(QFile::exists(root() + "/projects/p_2/doc.enc"));
    EXPECT_TRUE(outsideIntact());

    EXPECT_THROW(storage.clearProject(""), RefusedPathError);
    // ".." sanitises to "__": only a folder of that name could go.
    storage.clearProject("..");
    EXPECT_TRUE(QFileInfo(root() + "/projects").isDir());
    storage.clearProject("p_2");  // a missing folder in one place is no error
    EXPECT_FALSE(QFileInfo::exists(root() + "/projects/p_2"));
}

TEST_F(LocalStorageTest, FilePathsPerNamespace)
{
    EXPECT_EQ(storage.filePath(NS::staticSdkAssets, "sdk/a b/i.html"), root() + "/static-sdk-assets/sdk/a b/i.html");
    EXPECT_EQ(storage.filePath(NS::projects, "p.1/a b/c d.txt"), root() + "/projects/p_1/a_b/c d.txt");
    EXPECT_EQ(storage.filePath(NS::downloadedFiles, "p1/../x"), root() + "/downloaded-files/p1/__/x");
    EXPECT_EQ(storage.filePath(NS::downloadedFiles, "p1//x"), root() + "/downloaded-files/p1/x");
    EXPECT_EQ(storage.downloadedFilesDir(), root() + "/downloaded-files");
    EXPECT_EQ(storage.writeDownloadedFile("p1/f.bin", "abc"), root() + "/downloaded-files/p1/f.bin");
    EXPECT_EQ(readFile(root() + "/downloaded-files/p1/f.bin"), "abc");
}

TEST_F(LocalStorageTest, EveryPathTakingOperationRefusesEscapes)
{
    setDownloadRoot(tmp.filePath("dl"));
    const QStringList escapes {
        "..",    "../outside/keep.txt",          "p/../../x", "p\\..\\..\\x", "/etc/passwd", "\\x", "C:/x",
        "p/c:x", QString("p/a") + QChar(0) + "b"};
    for (const QString& bad : escapes) {
        const std::string row = bad.toStdString();
        // Static assets are not sanitised at all, so every row must be refused there.
        EXPECT_THROW(storage.filePath(NS::staticSdkAssets, bad), RefusedPathError) << row;
        EXPECT_THROW(storage.resolveDownloadedFile(bad), RefusedPathError) << row;
        EXPECT_THROW(storage.listKeys(NS::projects, bad), RefusedPathError) << row;
        EXPECT_THROW(storage.deleteDownloadedFile(bad), RefusedPathError) << row;
    }
    // Sanitised folders only leave the file name: escapes through it are refused.
    // A file path that climbs back to the folder itself names no file inside it either.
    for (const QString& bad : {QString(".."), QString("p/.."), QString("/x"), QString("p/a\\..\\..\\..\\x")}) {
        EXPECT_THROW(storage.filePath(NS::downloadedFiles, bad), RefusedPathError) << bad.toStdString();
        EXPECT_THROW(storage.writeDownloadedFile(bad, "x"), RefusedPathError) << bad.toStdString();
    }
    EXPECT_TRUE(outsideIntact());
    EXPECT_FALSE(QFileInfo::exists(tmp.filePath("x")));
    EXPECT_FALSE(QFileInfo::exists(root() + "/x"));
}

TEST_F(LocalStorageTest, DownloadRootAndItsFallBack)
{
    writeText(root() + "/downloaded-files/p1/old.mp3", "old");
    test::LogCapture log;
    setDownloadRoot(tmp.filePath("dl"));
    EXPECT_TRUE(log.containsBody("Storage [INF] Download root config loaded: active=" + tmp.filePath("dl")));
    EXPECT_EQ(storage.downloadRoot(), tmp.filePath("dl"));
    EXPECT_EQ(storage.downloadedFilesDir(), tmp.filePath("dl"));
    EXPECT_EQ(storage.filePath(NS::downloadedFiles, "p.1/x"), tmp.filePath("dl/p_1/x"));
    EXPECT_EQ(storage.writeDownloadedFile("p1/new.mp3", "n"), tmp.filePath("dl/p1/new.mp3"));

    // Files from before the root was set are still found and deleted.
    EXPECT_EQ(storage.resolveDownloadedFile("p1/old.mp3"), root() + "/downloaded-files/p1/old.mp3");
    EXPECT_EQ(storage.resolveDownloadedFile("p1/none.mp3"), tmp.filePath("dl/p1/none.mp3"));
    EXPECT_EQ(storage.resolveDownloadedFile("p1/new.mp3"), tmp.filePath("dl/p1/new.mp3"));
    EXPECT_TRUE(storage.deleteDownloadedFile("p1/old.mp3"));
    EXPECT_FALSE(QFile::exists(root() + "/downloaded-files/p1/old.mp3"));
    EXPECT_TRUE(storage.deleteDownloadedFile("p1/new.mp3"));
    EXPECT_FALSE(storage.deleteDownloadedFile("p1/new.mp3"));
    EXPECT_FALSE(storage.deleteDownloadedFile("p1"));  // folders are not files

    // A wrong type is logged and keeps the old root; no activePath or an empty one clears it.
    storage.saveRecord(NS::global, "download_root", Json {{"activePath", 5}});
    storage.loadDownloadRoot();
    EXPECT_TRUE(hasBodyStartingWith(log, "Storage [ERR] Failed to load download root config: "));
    EXPECT_EQ(storage.downloadRoot(), tmp.filePath("dl"));
    for (const Json& data : {Json {{"other", 1}}, Json {{"activePath", ""}}, Json("text")}) {
        setDownloadRoot(tmp.filePath("dl"));
        storage.saveRecord(NS::global, "download_root", data);
        storage.loadDownloadRoot();
        EXPECT_FALSE(storage.downloadRoot()) << data.dump();
    }
    EXPECT_EQ(storage.downloadedFilesDir(), root() + "/downloaded-files");
}

TEST_F(LocalStorageTest, InitLoadsAStoredDownloadRoot)
{
    setDownloadRoot(tmp.filePath("dl"));
    LocalStorageService again(root(), crypto);
    again.init();
    EXPECT_EQ(again.downloadRoot(), tmp.filePath("dl"));
}

namespace {

// One step a page could take on the store; its task starts at once and is kept until the end.
using Step = std::function<QCoro::Task<>(LocalStorageService&, const QString& project)>;

Step saveStep(int value)
{
    return [value](LocalStorageService& store, const QString& project) {
        return store.saveRecordAsync(NS::projects, project + "/doc", Json {{"v", value}});
    };
}

QCoro::Task<> awaited(QCoro::Task<bool> task) { co_await std::move(task); }

Step deleteStep()
{
    return [](LocalStorageService& store, const QString& project) {
        return awaited(store.deleteRecordAsync(NS::projects, project + "/doc"));
    };
}

Step clearStep()
{
    return [](LocalStorageService& store, const QString& project) { return store.clearProjectAsync(project); };
}

struct OrderCase {
    const char* name;
    std::vector<Step> steps;
    std::optional<int> expected;  // the `v` a read finds afterwards; nullopt: no document
};

std::optional<int> valueOf(const std::optional<Json>& document)
{
    if (!document)
        return std::nullopt;
    return document->at("data").at("v").get<int>();
}

}  // namespace

// Writes go to the writer thread and are not awaited here: every read asked for after them, by
// either form, must still find their combined effect, and so must the disk afterwards.
TEST_F(LocalStorageTest, EveryReadSeesTheWritesAskedForBeforeIt)
{
    const std::vector<OrderCase> cases {
        {"write then read", {saveStep(1)}, 1},
        {"write, write, read sees the last", {saveStep(1), saveStep(2), saveStep(3)}, 3},
        {"delete after write", {saveStep(1), deleteStep()}, std::nullopt},
        {"write after delete", {saveStep(1), deleteStep(), saveStep(4)}, 4},
        {"project cleared after write", {saveStep(1), saveStep(2), clearStep()}, std::nullopt},
    };
    std::vector<QCoro::Task<>> started;
    int n = 0;
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The awaited reads: behind the writes while they are queued.
        const QString queued = QStringLiteral("q%1").arg(++n);
        for (const Step& step : c.steps)
            started.push_back(step(storage, queued));
        QCoro::Task<std::optional<Json>> read = storage.readJsonAsync(NS::projects, queued + "/doc");
        QCoro::Task<QStringList> list = storage.listKeysAsync(NS::projects, queued);
        EXPECT_EQ(valueOf(test::run(std::move(read))), c.expected);
        EXPECT_EQ(test::run(std::move(list)), c.expected ? QStringList {"doc"} : QStringList {});

        // The synchronous read runs what is queued first.
        const QString direct = QStringLiteral("s%1").arg(n);
        for (const Step& step : c.steps)
            started.push_back(step(storage, direct));
        EXPECT_EQ(valueOf(storage.readJson(NS::projects, direct + "/doc")), c.expected);
    }
    for (QCoro::Task<>& task : started)
        test::run(std::move(task));
    LocalStorageService fresh(root(), crypto);
    fresh.init();
    for (int i = 1; i <= n; ++i) {
        for (const QString& project : {QStringLiteral("q%1").arg(i), QStringLiteral("s%1").arg(i)})
            EXPECT_EQ(valueOf(fresh.readJson(NS::projects, project + "/doc")), cases[size_t(i - 1)].expected)
                << project.toStdString();
    }
}

// A save whose file work is stuck (here: the old document is a FIFO nobody writes to yet, so the
// writer blocks reading it) leaves the event loop free: timers fire, the task stays open. Once the
// disk "answers", the save completes and replaces the FIFO with the document.
TEST_F(LocalStorageTest, ASaveWaitingForTheDiskLeavesTheEventLoopRunning)
{
    const QString path = storage.recordPath(NS::global, "slow");
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    test::LogCapture log;
    // Large enough that its encryption (a few milliseconds) would show as a stall too.
    const std::string blob(4 << 20, 'b');
    QCoro::Task<> save = storage.saveRecordAsync(NS::global, "slow", Json {{"blob", blob}});
    QCoro::Task<std::optional<Json>> readBehind = storage.readJsonAsync(NS::global, "slow");

    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
    timer.start(1);
    EXPECT_TRUE(test::spinUntil([&] { return ticks >= 5; }));
    EXPECT_FALSE(save.isReady());
    EXPECT_FALSE(readBehind.isReady());

    // Opened once the writer's thread holds the FIFO open for reading (until then this open fails
    // at once instead of blocking).
    int fd = -1;
    ASSERT_TRUE(test::spinUntil([&] {
        if (fd < 0)
            fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
        return fd >= 0;
    })) << "the writer is not reading the old document";
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
    test::run(std::move(save));
    EXPECT_EQ(test::run(std::move(readBehind))->at("data").at("blob"), blob);
    EXPECT_TRUE(QFileInfo(path).isFile());
    // What the old document's read found is logged on the store's thread, as before.
    EXPECT_TRUE(hasBodyStartingWith(log, "Storage [ERR] readJson error for slow: "));
}

// Writes accepted but not yet on disk when the store ends are written by its end.
TEST_F(LocalStorageTest, TheStoresEndWritesEverythingItAccepted)
{
    std::vector<QCoro::Task<>> started;
    {
        LocalStorageService store(root(), crypto);
        store.init();
        for (int i = 0; i < 20; ++i)
            started.push_back(store.saveRecordAsync(NS::projects, QStringLiteral("end/doc%1").arg(i % 5),
                                                    Json {{"v", i}, {"pad", std::string(64 << 10, 'p')}}));
        started.push_back(awaited(store.deleteRecordAsync(NS::projects, "end/doc4")));
    }
    // Every task completes (the store's end finished their futures), none with an error.
    ASSERT_TRUE(test::spinUntil([&] {
        return std::all_of(started.begin(), started.end(), [](const QCoro::Task<>& task) { return task.isReady(); });
    }));
    for (QCoro::Task<>& task : started)
        EXPECT_NO_THROW(test::run(std::move(task)));
    LocalStorageService fresh(root(), crypto);
    fresh.init();
    for (int doc = 0; doc < 4; ++doc)
        EXPECT_EQ(valueOf(fresh.readJson(NS::projects, QStringLiteral("end/doc%1").arg(doc))), 15 + doc);
    EXPECT_FALSE(fresh.readJson(NS::projects, "end/doc4"));
    EXPECT_EQ(QDir(root() + "/projects/end").entryList(QDir::Files | QDir::Hidden).size(), 4);
}

// A failed write reaches the awaiter as the same error the synchronous form throws, and leaves
// the document as it was.
TEST_F(LocalStorageTest, AQueuedWritesFailureReachesItsAwaiter)
{
    storage.saveRecord(NS::global, "doc", 1);
    const Json notUtf8 = std::string("\xff\xfe");
    std::string syncError;
    try {
        storage.saveRecord(NS::global, "doc", notUtf8);
    } catch (const std::exception& e) {
        syncError = e.what();
    }
    ASSERT_FALSE(syncError.empty());
    try {
        test::run(storage.saveRecordAsync(NS::global, "doc", notUtf8));
        ADD_FAILURE() << "the queued save did not fail";
    } catch (const std::exception& e) {
        EXPECT_EQ(e.what(), syncError);
    }
    EXPECT_EQ(storage.readRecordData("doc"), Json(1));
    // The writer goes on with the next job.
    test::run(storage.saveRecordAsync(NS::global, "doc", 2));
    EXPECT_EQ(storage.readRecordData("doc"), Json(2));
}
