/*
 * Exercises LogStore against a temporary application-support folder, with a fixed clock, an
 * initialised test crypto service and a recording URL launcher supplied through LogStore::Options.
 * Each test builds its own store with makeStore, opens it, appends lines and then waits with flush
 * or written before reading back files named dayfolder/aN.bin, which the fixture decrypts with the
 * same crypto service. The fixture's now and temp fields are read through lambdas on every call,
 * so a test can move the date or clear the temp directory after the store exists. The tests cover
 * buffering before open, debounced and immediate writes, skipping and rolling files, day folders,
 * pruning, the daily cap, sharing as a zip, and per-thread ordering of lines from several threads.
 */
#include "common/errors.h"
#include "common/file_util.h"
#include "common/logger.h"
#include "diagnostics/error_report.h"
#include "diagnostics/log_reader.h"
#include "diagnostics/log_store.h"
#include "platform/url_launcher.h"
#include "services/crypto_service.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <zip.h>

using namespace appshell;
using namespace std::chrono_literals;

namespace {
class RecordingLauncher : public UrlLauncher {
public:
    // Records every URL and answers with accepts, so a test can make the desktop refuse.
    bool openUrl(const QUrl& url, Mode) override
    {
        urls << url;
        return accepts;
    }
    QList<QUrl> urls;
    bool accepts = true;
};

class LogStoreTest : public ::testing::Test {
protected:
    // The crypto service must be initialised before any encrypt or decrypt call and before a store
    // uses it.
    LogStoreTest() { crypto.init(); }

    // Defaults to a 5 s debounce, so lines stay in memory until flush unless a test shortens it.
    std::unique_ptr<LogStore> makeStore(std::chrono::milliseconds debounce = 5000ms, qint64 dayCap = LogStore::kDayCap)
    {
        return std::make_unique<LogStore>(LogStore::Options {
            .appSupportDir = dir.path(),
            .crypto = &crypto,
            .now = [this] { return now; },
            .debounce = debounce,
            .tempDir = [this] { return temp; },
            .dayCap = dayCap,
        });
    }
    // Every path in these tests is built from this log root under appSupportDir.
    QString logRoot() const { return dir.filePath("k9m2x7f4"); }
    QString filePath(const QString& name) const { return QDir(logRoot()).filePath(name); }
    // Reads the file's bytes, widens them byte for byte into a QString and decrypts that, giving
    // the plain text of one log file.
    QString decrypt(const QString& name) const
    {
        return crypto.decryptString(QString::fromLatin1(readFile(filePath(name))));
    }
    // Creates the day folder first, so a test can plant files before the store opens.
    void writeLogFile(const QString& name, const QByteArray& content)
    {
        QDir().mkpath(QFileInfo(filePath(name)).path());
        writeFileAtomic(filePath(name), content);
    }
    // One event-loop pass, enough to hand queued lines to the writer.
    static void drain() { QCoreApplication::processEvents(); }

    CryptoService crypto {"log-store-test"};
    QTemporaryDir dir;
    QTemporaryDir tempHolder;
    QString temp = tempHolder.path();
    // 7 March 2025 gives the day folder 250307 in yymmdd form.
    QDateTime now {QDate(2025, 3, 7), QTime(9, 41, 7)};
    RecordingLauncher launcher;
};
}  // namespace

TEST_F(LogStoreTest, BuffersUpToTheCapBeforeOpenThenWritesItAll)
{
    auto store = makeStore();
    // 65 appends of 1,000 units each give 65,000 pending, still under the cap.
    const QString line(999, u'x');  // 1,000 units with its "\n"
    for (int i = 0; i < 65; ++i)
        store->append(line);
    EXPECT_EQ(store->pending(), 65'000);
    // 65,000 + 601 = 65,601: the line is kept whole because the buffer was under the cap before
    // it.
    store->append(QString(600, u'y'));  // crosses the cap: kept
    EXPECT_EQ(store->pending(), 65'601);
    // Once the buffer is over the cap, whole lines are dropped, not truncated.
    store->append("dropped");
    EXPECT_EQ(store->pending(), 65'601);
    // Opening hands the whole buffer to the writer; drain and written wait for that write to
    // finish.
    test::run(store->open());
    drain();
    test::run(store->written());
    const QString text = decrypt("250307/a1.bin");
    // All 66 kept lines, with their newlines, land in the day's first file.
    EXPECT_EQ(text.size(), 65'601);
    EXPECT_FALSE(text.contains("dropped"));
    EXPECT_TRUE(text.endsWith(QString(600, u'y') + "\n"));
}

TEST_F(LogStoreTest, ShortLinesAreDebouncedIntoOneWrite)
{
    // With a 300 ms debounce, ten lines appended back to back fall into one timer period.
    auto store = makeStore(300ms);
    test::run(store->open());
    for (int i = 0; i < 10; ++i)
        store->append(QStringLiteral("line %1").arg(i));
    drain();
    // After one event-loop pass the timer has not fired yet, so nothing is on disk.
    EXPECT_EQ(store->writeCount(), 0);
    // Waits up to 2,000 ms for the timer; exactly one write must then hold all ten lines.
    ASSERT_TRUE(test::spinUntil([&] { return store->writeCount() > 0; }, 2000));
    EXPECT_EQ(store->writeCount(), 1);
    QStringList expected;
    for (int i = 0; i < 10; ++i)
        expected << QStringLiteral("line %1").arg(i);
    EXPECT_EQ(decrypt("250307/a1.bin"), expected.join("\n") + "\n");
}

TEST_F(LogStoreTest, ALongLineIsWrittenWithoutWaitingForTheTimer)
{
    auto store = makeStore(60'000ms);
    test::run(store->open());
    // A 40,000-unit line is written on the next event-loop pass instead of waiting for the 60 s
    // timer.
    store->append(QString(40'000, u'z'));
    EXPECT_EQ(store->writeCount(), 0) << "append itself never writes";
    drain();
    test::run(store->written());
    EXPECT_EQ(store->writeCount(), 1);
    // 40,000 characters plus the trailing newline.
    EXPECT_EQ(decrypt("250307/a1.bin").size(), 40'001);
}

TEST_F(LogStoreTest, SkipsFullAndUnreadableFilesWithoutTouchingThem)
{
    // A restart on a day that already has files: a1 is full, a2 is foreign, a3 decrypts to
    // something that is not UTF-8 text, a4 has room.
    const QByteArray full = crypto.encryptBytes(QByteArray(400'000, 'f'));
    // The planted file is larger than kFileSizeLimit, so the store must treat it as full.
    ASSERT_GT(full.size(), LogStore::kFileSizeLimit);
    const QByteArray notText = crypto.encryptBytes("\xff\xfe\xc3(");
    writeLogFile("250307/a1.bin", full);
    writeLogFile("250307/a2.bin", "not a log file");
    writeLogFile("250307/a3.bin", notText);
    writeLogFile("250307/a4.bin", crypto.encryptBytes("earlier\n"));
    auto store = makeStore();
    // Open walks the day's files in order: a1 is over the limit, a2 does not decrypt, a3 decrypts
    // to invalid UTF-8, so a4 is the first it can append to.
    test::run(store->open());
    store->append("now");
    test::run(store->flush());
    // Every skipped file keeps its exact bytes.
    EXPECT_EQ(readFile(filePath("250307/a1.bin")), full);
    EXPECT_EQ(readFile(filePath("250307/a2.bin")), QByteArray("not a log file"));
    EXPECT_EQ(readFile(filePath("250307/a3.bin")), notText);
    // a4 is rewritten with its old text followed by the new line.
    EXPECT_EQ(decrypt("250307/a4.bin"), "earlier\nnow\n");
    // index is the N of the aN.bin file now in use.
    EXPECT_EQ(store->index(), 4);
}

TEST_F(LogStoreTest, RollsToTheNextFileWhenTheCurrentOneIsFull)
{
    auto store = makeStore();
    test::run(store->open());
    const QString chunk(30'000, u'a');
    // Appends 30,000-unit chunks with a flush each until a2 appears; by then a1 has grown past
    // kFileSizeLimit.
    while (!QFileInfo::exists(filePath("250307/a2.bin"))) {
        store->append(chunk);
        test::run(store->flush());
    }
    const QByteArray first = readFile(filePath("250307/a1.bin"));
    EXPECT_GT(first.size(), LogStore::kFileSizeLimit);
    store->append("after");
    test::run(store->flush());
    // After the store moves to a2, a1 is never written again.
    EXPECT_EQ(readFile(filePath("250307/a1.bin")), first);
    EXPECT_TRUE(decrypt("250307/a2.bin").endsWith("after\n"));
}

TEST_F(LogStoreTest, LinesFollowTheDateIntoANewDayFolder)
{
    auto store = makeStore();
    test::run(store->open());
    store->append("before midnight");
    test::run(store->flush());
    // The clock moves past midnight between flushes; the next line goes to the new day's folder,
    // starting again at a1.
    now = QDateTime(QDate(2025, 3, 8), QTime(0, 0, 1));
    store->append("after midnight");
    test::run(store->flush());
    EXPECT_EQ(decrypt("250307/a1.bin"), "before midnight\n");
    EXPECT_EQ(decrypt("250308/a1.bin"), "after midnight\n");
}

TEST_F(LogStoreTest, PrunesDayFoldersOlderThanFourteenDays)
{
    // Old valid days, recent days, and names that are not valid yymmdd: wrong length, letters,
    // month 13, day 00.
    const QStringList folders {"250230", "250303", "250304", "250316", "notes1", "2503071", "251399", "250300"};
    for (const QString& f : folders)
        QDir().mkpath(filePath(f));
    // Pruning happens during open, against the clock at that moment.
    now = QDateTime(QDate(2025, 3, 17), QTime(0, 0, 1));
    auto store = makeStore();
    test::run(store->open());
    QStringList left = QDir(logRoot()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    left.sort();
    // 250230 is 2 March and 250303 is 3 March 00:00, both before the cutoff (3 March 00:00:01);
    // names that are not yymmdd with a valid month and day stay.
    EXPECT_EQ(left, (QStringList {"250300", "250304", "2503071", "250316", "251399", "notes1"}));
}

TEST_F(LogStoreTest, OpenFailsWhenTheFolderCannotBeCreated)
{
    // A plain file where the log root folder belongs makes creating the folder fail.
    QFile blocker(dir.filePath("k9m2x7f4"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    auto store = makeStore();
    store->append("kept in memory");
    // open throws IoError; the store stays closed and still holds the buffered line.
    EXPECT_THROW(test::run(store->open()), IoError);
    EXPECT_FALSE(store->isOpen());
    EXPECT_GT(store->pending(), 0);
}

TEST_F(LogStoreTest, ShareLogsZipsTheFolderAndTheReaderGetsTheLinesBack)
{
    auto store = makeStore();
    test::run(store->open());
    // With no log file on disk, shareLogs returns false and leaves no archive.
    EXPECT_FALSE(test::run(store->shareLogs(launcher))) << "no log file yet";
    EXPECT_FALSE(QFileInfo::exists(QDir(temp).filePath("logs.zip")));

    store->append("first");
    test::run(store->flush());
    // The unflushed second line falls on the next day, so the archive should hold two day folders.
    now = QDateTime(QDate(2025, 3, 8), QTime(1, 0));
    store->append("second");  // not yet flushed: sharing flushes first
    ASSERT_TRUE(test::run(store->shareLogs(launcher)));
    const QString archive = QDir(temp).filePath("logs.zip");
    ASSERT_TRUE(QFileInfo::exists(archive));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(archive).constData(), &st), 0);
    // Only permission bits are compared: read and write for the owner, nothing for anyone else.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the archive holds the user's logs: private to the user";
    EXPECT_EQ(QDir(temp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList {"logs.zip"})
        << "nothing of the staging is left behind";
    ASSERT_EQ(launcher.urls.size(), 1);
    // The launcher is asked to open the folder that holds the archive, not the archive itself.
    EXPECT_EQ(launcher.urls[0], QUrl::fromLocalFile(temp));

    QStringList names;
    QString text;
    // readLogs calls back once per log file in the archive with its decrypted text; the day
    // folders come back in date order.
    readLogs(archive, crypto, [&](const LogFile& f) {
        names << f.name;
        text += f.text;
        EXPECT_TRUE(f.error.isEmpty());
    });
    EXPECT_EQ(names, (QStringList {"250307/a1.bin", "250308/a1.bin"}));
    EXPECT_EQ(text, "first\nsecond\n");

    // A second share replaces the archive.
    store->append("third");
    // The unflushed third line is flushed by shareLogs, and logs.zip is rewritten in place.
    ASSERT_TRUE(test::run(store->shareLogs(launcher)));
    text.clear();
    readLogs(archive, crypto, [&](const LogFile& f) { text += f.text; });
    EXPECT_EQ(text, "first\nsecond\nthird\n");
}

TEST_F(LogStoreTest, ShareLogsWithoutATempDirFails)
{
    auto store = makeStore();
    test::run(store->open());
    store->append("x");
    // Clearing temp makes the tempDir option return an empty path on its next call.
    temp.clear();
    try {
        test::run(store->shareLogs(launcher));
        FAIL() << "no error";
    } catch (const AppError& e) {
        EXPECT_NE(std::string(e.what()).find("Unable to get temporary directory"), std::string::npos);
    }
}

TEST_F(LogStoreTest, ShareLogsFailsWithTheReasonWhenTheDesktopOpensNothing)
{
    auto store = makeStore();
    test::run(store->open());
    store->append("x");
    // The launcher now refuses, so shareLogs must throw IoError naming the folder.
    launcher.accepts = false;
    try {
        test::run(store->shareLogs(launcher));
        FAIL() << "a refused launch is not a share";
    } catch (const IoError& e) {
        EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("The desktop did not open the folder '") + temp
                                                   + QStringLiteral("' that holds logs.zip"));
    }
}

TEST_F(LogStoreTest, ADayStopsGrowingAtItsCapAndSaysSoOnce)
{
    // 120 KB of someone else's file already fill the day's 100 KB.
    writeLogFile("250307/a1.bin", QByteArray(120'000, '#'));
    // A 100,000-byte day cap: 100,000 / 1,048,576 ≈ 0.0954 MiB, the figure the notice shows.
    auto store = makeStore(5000ms, 100'000);
    test::run(store->open());
    store->append("over the cap");
    test::run(store->flush());
    // Instead of the line, the store writes one timestamped warning record to a2.
    const QString notice = decrypt("250307/a2.bin");
    EXPECT_TRUE(notice.endsWith(
        " LogStore [WRN] This day's log files reached 0.0954 MiB; later lines of the day are not kept\n"))
        << notice.toStdString();
    EXPECT_TRUE(test::hasTimestampPrefix(notice));
    store->append("dropped too");
    test::run(store->flush());
    // A later line over the cap leaves a2 unchanged and creates no a3, so the notice appears once
    // per day.
    EXPECT_EQ(decrypt("250307/a2.bin"), notice);
    EXPECT_FALSE(QFileInfo::exists(filePath("250307/a3.bin")));
    // The next day starts afresh.
    now = QDateTime(QDate(2025, 3, 8), QTime(0, 0, 1));
    store->append("next day");
    test::run(store->flush());
    EXPECT_EQ(decrypt("250308/a1.bin"), "next day\n");
}

// Qt calls the message handler on the thread that prints; the shell's browser prints from its
// own threads. Each thread's lines must all arrive, in that thread's order, while the main
// thread logs and runs its loop.
TEST_F(LogStoreTest, LinesFromManyThreadsAllArriveInOrderPerThread)
{
    // The hooks route Qt's messages into the store sink; the 20 ms debounce makes many writes
    // happen while threads still print.
    installCaptureHooks();
    auto store = makeStore(20ms);
    test::run(store->open());
    // The store sink is process-wide; it is pointed at this test's store here and back at the
    // LogStore singleton at the end.
    setStoreSink([&store](const QString& line) { store->append(line); });
    // Qt's own presentation of the prints would flood the test's output.
    std::fflush(stderr);
    // Saves stderr and sends descriptor 2 to /dev/null until every thread has joined.
    const int savedStderr = ::dup(2);
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, 2);

    constexpr int kThreads = 3;
    constexpr int kLines = 3000;
    std::vector<std::thread> threads;
    // Each worker takes a different route into the store from its own thread: a Logger, qInfo and
    // qWarning.
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const Logger worker("Worker");
            for (int i = 0; i < kLines; ++i) {
                if (t == 0)
                    worker.info(QStringLiteral("t%1 %2").arg(t).arg(i));
                else if (t == 1)
                    qInfo("t%d %d", t, i);
                else
                    qWarning("t%d %d", t, i);
            }
        });
    }
    const Logger main("Main");
    // The main thread logs meanwhile and runs the event loop every 64 lines, so debounced writes
    // happen during the run.
    for (int i = 0; i < kLines; ++i) {
        main.info(QStringLiteral("m %1").arg(i));
        if (i % 64 == 0)
            QCoreApplication::processEvents();
    }
    for (std::thread& thread : threads)
        thread.join();
    std::fflush(stderr);
    ::dup2(savedStderr, 2);
    ::close(savedStderr);
    ::close(devNull);
    // drain hands the last queued lines to the writer, then flush waits for them to land.
    drain();
    test::run(store->flush());
    setStoreSink([](const QString& line) { LogStore::instance().append(line); });

    QString all;
    // Reads a1, a2 and so on until the first missing index, joining their plain text in file
    // order.
    for (int index = 1; QFileInfo::exists(filePath(QStringLiteral("250307/a%1.bin").arg(index))); ++index)
        all += decrypt(QStringLiteral("250307/a%1.bin").arg(index));
    // Captures the tag (t0, t1, t2 or m) and the counter at the end of a line.
    static const QRegularExpression numbered(QStringLiteral(" (t\\d|m) (\\d+)$"));
    std::map<QString, int> next;
    int seen = 0;
    // Lines without a tag, such as other records, are skipped; for each tag the counters must run
    // 0, 1, 2 without gaps, and next starts at 0 for a tag not seen yet.
    for (const QString& line : all.split(u'\n', Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch match = numbered.match(line);
        if (!match.hasMatch())
            continue;
        ASSERT_EQ(match.captured(2).toInt(), next[match.captured(1)]) << "out of order or lost: " << line.toStdString();
        ++next[match.captured(1)];
        ++seen;
    }
    // (3 + 1) × 3,000 = 12,000 numbered lines must have arrived.
    EXPECT_EQ(seen, (kThreads + 1) * kLines);
}
