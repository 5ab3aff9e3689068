#include "platform/method_channels.h"
#include "platform/screen_saver.h"
#include "platform/wake_lock.h"
#include "support/test_support.h"

#include <QCoro/QCoroTimer>

using namespace appshell;
using namespace std::chrono_literals;

namespace {
// A desktop that takes a moment to answer, as the bus does.
class SlowScreenSaver : public ScreenSaver {
public:
    QCoro::Task<uint32_t> inhibit(QString, QString) override
    {
        ++inhibits;
        co_await QCoro::sleepFor(20ms);
        if (refuse)
            throw NativeChannelError("UNAVAILABLE", "no screen saver");
        co_return nextCookie++;
    }
    QCoro::Task<> uninhibit(uint32_t cookie) override
    {
        co_await QCoro::sleepFor(5ms);
        released.push_back(cookie);
    }
    int inhibits = 0;
    uint32_t nextCookie = 7;
    bool refuse = false;
    std::vector<uint32_t> released;
};
}  // namespace

TEST(WakeLock, CallsThatOverlapTheBusRoundTripInhibitOnceAndReleaseWhatTheyGot)
{
    SlowScreenSaver desktop;
    WakeLock lock(desktop);

    // Two enables while the first answer is on its way: one inhibition.
    QCoro::Task<> first = lock.enable("app", "reason");
    test::run(lock.enable("app", "reason"));
    test::run(std::move(first));
    EXPECT_EQ(desktop.inhibits, 1);
    EXPECT_TRUE(lock.held());
    test::run(lock.disable());
    EXPECT_EQ(desktop.released, std::vector<uint32_t> {7});
    EXPECT_FALSE(lock.held());

    // A disable while the inhibition is on its way releases it once it arrives.
    QCoro::Task<> enabling = lock.enable("app", "reason");
    test::run(lock.disable());
    test::run(std::move(enabling));
    EXPECT_EQ(desktop.released, (std::vector<uint32_t> {7, 8}));
    EXPECT_FALSE(lock.held());

    // A refusal reaches the caller and leaves nothing held; the next enable asks again.
    desktop.refuse = true;
    EXPECT_THROW(test::run(lock.enable("app", "reason")), NativeChannelError);
    EXPECT_FALSE(lock.held());
    desktop.refuse = false;
    test::run(lock.enable("app", "reason"));
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(desktop.inhibits, 4);
}
