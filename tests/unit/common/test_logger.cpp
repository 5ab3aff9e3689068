/*
 * Checks the text a Logger writes for each level and for a banner, as recorded by
 * test::LogCapture, and checks that logTimestamp gives local wall-clock time to the millisecond.
 */
#include "common/logger.h"
#include "support/test_support.h"

#include <QRegularExpression>
#include <stdexcept>

using namespace appshell;

TEST(Logger, LineLayoutsForEveryLevelAndTheBanner)
{
    test::LogCapture log;
    const Logger logger("Bridge");
    logger.debug("d");
    logger.info("i");
    logger.success("s");
    logger.warn("w");
    logger.error("e");
    // With an exception the line reads label, colon, then the exception's what().
    logger.error("READ", std::runtime_error("boom"));
    Logger("AppShell").banner("_boot()");
    EXPECT_EQ(log.bodies(), (QStringList {
                                "Bridge [DBG] d",
                                "Bridge [INF] i",
                                "Bridge [OK ] s",
                                "Bridge [WRN] w",
                                "Bridge [ERR] e",
                                "Bridge [ERR] READ: boom",
                                "--- AppShell: _boot() ---",
                            }));
    // The bodies above are compared without the stamp; each full line must still begin with one.
    for (const QString& line : log.lines())
        EXPECT_TRUE(test::hasTimestampPrefix(line)) << line.toStdString();
}

TEST(Logger, TimestampIsLocalWallClockToTheMillisecond)
{
    const QTime before = QTime::currentTime();
    const QTime stamp = QTime::fromString(logTimestamp(), QStringLiteral("HH:mm:ss.zzz"));
    const QTime after = QTime::currentTime();
    // An invalid QTime means the stamp did not match HH:mm:ss.zzz.
    ASSERT_TRUE(stamp.isValid());
    // Allow the midnight wrap.
    EXPECT_TRUE((before <= stamp && stamp <= after) || after < before);
}
