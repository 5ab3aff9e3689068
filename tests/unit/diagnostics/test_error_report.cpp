// Uses the process-wide crypto service and log store, as the hooks do; runs in its own binary.
#include "diagnostics/error_report.h"
#include "diagnostics/log_store.h"
#include "diagnostics/task.h"
#include "services/crypto_service.h"
#include "support/test_support.h"

#include <QCoro/QCoroTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <unistd.h>

using namespace appshell;

namespace {
// Captures what is written to the process's stderr while it lives.
class StderrCapture {
public:
    // Saves the real stderr descriptor and points descriptor 2 at an anonymous temporary file, so
    // both C stdio writes and Qt's message output land in that file; flushing first keeps text
    // buffered earlier out of the capture.
    StderrCapture()
    {
        std::fflush(stderr);
        m_saved = ::dup(2);
        m_file = std::tmpfile();
        ::dup2(::fileno(m_file), 2);
    }
    ~StderrCapture()
    {
        restore();
        std::fclose(m_file);
    }
    // Restores stderr before reading so the capture stops growing, then reads the file from its
    // start in 4 KiB chunks and decodes it as UTF-8; calling it more than once is harmless because
    // restore acts only once.
    QString text()
    {
        restore();
        std::rewind(m_file);
        QByteArray data;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, m_file)) > 0)
            data.append(buf, qsizetype(n));
        return QString::fromUtf8(data);
    }

private:
    // The m_saved guard lets the destructor run after text() without calling dup2 on a closed
    // descriptor; the flush pushes pending stderr bytes into the temporary file before the switch
    // back.
    void restore()
    {
        if (m_saved >= 0) {
            std::fflush(stderr);
            ::dup2(m_saved, 2);
            ::close(m_saved);
            m_saved = -1;
        }
    }
    int m_saved = -1;
    FILE* m_file = nullptr;
};

// Several passes, so work queued by work that was itself queued also runs before a test checks
// results.
void processEvents()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}
}  // namespace

class ErrorReportTest : public ::testing::Test {
protected:
    // Installs the message and error hooks once for the whole binary, and points TMPDIR at a
    // directory owned by the suite before any test runs.
    static void SetUpTestSuite()
    {
        installCaptureHooks();
        qputenv("TMPDIR", tempDir().path().toUtf8());
    }
    static QTemporaryDir& tempDir()
    {
        // Function-local static: created on first use and kept for every test of the suite.
        static QTemporaryDir dir;
        return dir;
    }
};

// Runs first (gtest keeps declaration order): the store is not open yet.
TEST_F(ErrorReportTest, BeforeTheStoreOpensARecordGoesToThePanicFileAndOpensTheStore)
{
    ASSERT_FALSE(LogStore::instance().isOpen());
    StderrCapture err;
    // With the store still closed, the record is echoed to stderr with a ✗ mark and no timestamp,
    // while the panic file's copy carries a timestamp prefix, which is why the file is checked
    // only by its suffix.
    reportError("Uncaught", "StateError: early", "#0 main");
    EXPECT_EQ(err.text(), QStringLiteral("✗ Uncaught [ERR] StateError: early\n#0 main\n"));
    QFile panic(panicFilePath());
    ASSERT_TRUE(panic.open(QIODevice::ReadOnly)) << panicFilePath().toStdString();
    const QString content = QString::fromUtf8(panic.readAll());
    EXPECT_TRUE(content.endsWith(QStringLiteral(" Uncaught [ERR] StateError: early\n#0 main\n")))
        << content.toStdString();
    EXPECT_TRUE(test::hasTimestampPrefix(content));
    // The record also opened the log store.
    EXPECT_TRUE(test::spinUntil([] { return LogStore::instance().isOpen(); }));
}

TEST_F(ErrorReportTest, APanicFileThatIsALinkIsNotWrittenThrough)
{
    // Clears any panic file left by the previous test so the link can take its place.
    QFile::remove(panicFilePath());
    const QString target = tempDir().filePath("victim");
    QFile victim(target);
    ASSERT_TRUE(victim.open(QIODevice::WriteOnly));
    victim.write("keep");
    victim.close();
    // The panic file becomes a symbolic link to a file holding "keep"; appending a record through
    // the panic path must leave the target's bytes unchanged.
    ASSERT_TRUE(QFile::link(target, panicFilePath()));
    appendPanicFile("12:00:00.000 Uncaught [ERR] x");
    QFile check(target);
    ASSERT_TRUE(check.open(QIODevice::ReadOnly));
    EXPECT_EQ(check.readAll(), QByteArray("keep"));
    QFile::remove(panicFilePath());
}

TEST_F(ErrorReportTest, ErrorsForceAtMostOneFlushPerSecond)
{
    LogStore& store = LogStore::instance();
    store.crypto().init();
    test::run(store.open());
    processEvents();
    // Fake clock in nanoseconds starting at 5 s; the hook captures it by reference, so raising
    // nowNs moves time for the flush limiter.
    qint64 nowNs = 5'000'000'000LL;
    setErrorFlushClock([&nowNs] { return nowNs; });
    // Waits out any write already in flight, so before counts only writes caused by this test.
    test::run(store.written());
    const int before = store.writeCount();
    // Each check waits until the writer has written what the loop handed to it.
    const auto settle = [&store] {
        processEvents();
        test::run(store.written());
    };
    // The first error at 5 s forces a flush: one more write. Echo::no keeps these records off
    // stderr.
    reportError("Uncaught", "one", {}, Echo::no);
    settle();
    EXPECT_EQ(store.writeCount(), before + 1);
    // Now 5.999999999 s, one nanosecond short of a second after the forced flush, so no write is
    // forced.
    nowNs += 999'999'999LL;
    reportError("Uncaught", "two", {}, Echo::no);
    settle();
    EXPECT_EQ(store.writeCount(), before + 1) << "second error within a second must not force a flush";
    // Now exactly 1 s after the first forced flush: a second write follows, so a gap of exactly
    // one second is enough.
    nowNs += 1;
    reportError("Uncaught", "three", {}, Echo::no);
    settle();
    EXPECT_EQ(store.writeCount(), before + 2) << "a second after the last forced flush forces the next";
    // An empty function returns the limiter to its default clock so later tests are not tied to
    // the frozen time.
    setErrorFlushClock({});
}

TEST_F(ErrorReportTest, PrintsAreCapturedWithoutColoursAndNotRecaptured)
{
    test::LogCapture log;
    StderrCapture err;
    // The record keeps the embedded newline but loses the escape sequences; the console keeps
    // them.
    qDebug("\x1b[31mred\x1b[0m and \x1b[1;32mgreen\x1b[0m\nsecond line");
    qInfo("plain");
    qWarning("careful");
    const QString console = err.text();
    EXPECT_EQ(log.bodies(), (QStringList {"Console [PRN] red and green\nsecond line", "Console [PRN] plain",
                                          "Console [PRN] careful"}));
    // The console still shows the original text, colours included.
    EXPECT_TRUE(console.contains(QStringLiteral("\x1b[31mred"))) << console.toStdString();
}

TEST_F(ErrorReportTest, PrintingWhileALineIsWrittenReachesTheConsoleOnly)
{
    QStringList lines;
    // The sink prints while handling a line; that nested print must reach stderr but not re-enter
    // the sink, so exactly one line is recorded.
    setLogSink([&](const QString& line) {
        lines << line;
        qDebug("printed by the log store");
    });
    StderrCapture err;
    qDebug("outer");
    const QString console = err.text();
    // Reset before the assertions so a failure does not leave this sink installed for later tests.
    resetLogSink();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" Console [PRN] outer")));
    EXPECT_TRUE(console.contains(QStringLiteral("printed by the log store")));
}

TEST_F(ErrorReportTest, FrameworkErrorsBecomeRecordsWithoutTheEcho)
{
    test::LogCapture log;
    StderrCapture err;
    // qCritical becomes a QtError record without the ✗ echo that reportError adds.
    qCritical("layout failed");
    const QString console = err.text();
    ASSERT_EQ(log.bodies(), QStringList {"QtError [ERR] layout failed"});
    EXPECT_FALSE(console.contains(QStringLiteral("✗"))) << console.toStdString();
    // Qt's own presentation still reaches the console, and is not captured again.
    EXPECT_TRUE(console.contains(QStringLiteral("layout failed")));
}

TEST(StripAnsi, RemovesOnlyColourSequences)
{
    // Sequences ending in m are removed, including the bare ESC[m and the 256-colour form; the
    // clear-screen (J) and cursor-up (A) sequences stay.
    EXPECT_EQ(stripAnsi("\x1b[0mA\x1b[38;5;196mB\x1b[m"), "AB");
    EXPECT_EQ(stripAnsi("\x1b[2J keep \x1b[1A"), "\x1b[2J keep \x1b[1A");
    EXPECT_EQ(stripAnsi("line1\nline2"), "line1\nline2");
}

namespace {
// Throws only after a 10 ms wait, so the exception leaves the coroutine after startDetached has
// returned, not from the call itself.
QCoro::Task<> failingLater()
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(10));
    throw std::runtime_error("escaped from a task");
}
}  // namespace

TEST_F(ErrorReportTest, WhatEscapesADetachedTaskBecomesAnUncaughtRecord)
{
    test::LogCapture log;
    StderrCapture err;
    startDetached(failingLater());
    // Runs the event loop until the timer fires and the escaped exception has been logged.
    ASSERT_TRUE(test::spinUntil([&] { return !log.lines().isEmpty(); }));
    EXPECT_EQ(log.bodies(), QStringList {"Uncaught [ERR] escaped from a task"});
    EXPECT_EQ(err.text(), QStringLiteral("✗ Uncaught [ERR] escaped from a task\n"));
}
