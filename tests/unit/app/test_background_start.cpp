// A start by the session bus stays in the background: the window comes only when asked for, and
// the process ends when nobody asks within the idle time; a plain start is never held back.
#include "app/background_start.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>

using namespace appshell;
using namespace appshell::test;

namespace {

constexpr std::chrono::milliseconds kIdle {150};

struct Seen {
    int shown = 0;
    int ended = 0;
};

TEST(BackgroundStart, TheWindowComesWhenAskedForAndAnUnopenedStartEnds)
{
    // Each row: a start, what happens to it in order, and what must have happened after twice the
    // idle time. "due" is start-up reaching the window, "want" a click or an activation, "work" a
    // push message.
    struct Case {
        const char* name;
        bool background;
        std::vector<std::string> steps;
        int shown;
        int ended;
    };
    const Case cases[] = {
        {"plain start shows at once and stays", false, {"due"}, 1, 0},
        {"plain start ignores the background calls", false, {"work", "due", "want"}, 1, 0},
        {"background start shows nothing and ends", true, {"due"}, 0, 1},
        {"background start shown on a click", true, {"due", "want"}, 1, 0},
        {"a click before start-up reaches the window shows it when it does", true, {"want", "due"}, 1, 0},
        {"a second click shows nothing more", true, {"due", "want", "want"}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        BackgroundStart start(c.background, kIdle, [&seen] { ++seen.ended; });
        EXPECT_EQ(start.inBackground(), c.background);
        for (const std::string& step : c.steps) {
            if (step == "due")
                start.windowDue([&seen] { ++seen.shown; });
            else if (step == "want")
                start.windowWanted();
            else
                start.keepAlive();
        }
        spinUntil([] { return false; }, int(2 * kIdle.count()));
        EXPECT_EQ(seen.shown, c.shown);
        EXPECT_EQ(seen.ended, c.ended);
    }
}

TEST(BackgroundStart, EachPushMessageStartsTheIdleTimeAgain)
{
    Seen seen;
    QElapsedTimer clock;
    clock.start();
    BackgroundStart start(true, kIdle, [&seen] { ++seen.ended; });
    start.windowDue([&seen] { ++seen.shown; });
    for (int i = 0; i < 3; ++i) {
        spinUntil([] { return false; }, int(kIdle.count() * 2 / 3));
        start.keepAlive();
    }
    EXPECT_EQ(seen.ended, 0);
    ASSERT_TRUE(spinUntil([&seen] { return seen.ended == 1; }, 2000));
    // Three keep-alives, two thirds of the idle time apart, and then the full idle time; Qt's
    // coarse timers may fire up to 5 % early, so a tenth of slack. Without the restarts the end
    // would have come after one idle time, inside the loop above.
    EXPECT_GE(clock.elapsed(), 3 * kIdle.count() * 9 / 10);
    EXPECT_EQ(seen.shown, 0);
}

TEST(BackgroundStart, OnlyTheSessionBusStartMarksABackgroundStartAndItsVariablesAreTakenAway)
{
    const struct {
        const char* type;  // DBUS_STARTER_BUS_TYPE, or null for unset
        bool byBus;
    } cases[] = {{"session", true}, {"system", false}, {nullptr, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type ? c.type : "unset");
        if (c.type)
            qputenv("DBUS_STARTER_BUS_TYPE", c.type);
        else
            qunsetenv("DBUS_STARTER_BUS_TYPE");
        qputenv("DBUS_STARTER_ADDRESS", "unix:path=/tmp/nowhere");
        EXPECT_EQ(BackgroundStart::startedByBus(), c.byBus);
        EXPECT_FALSE(qEnvironmentVariableIsSet("DBUS_STARTER_BUS_TYPE"));
        EXPECT_FALSE(qEnvironmentVariableIsSet("DBUS_STARTER_ADDRESS"));
    }
}

}  // namespace
