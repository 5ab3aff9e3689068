/*
 * Tests MethodChannels: invoking a channel with no handler fails with the channel's name,
 * coroutine and synchronous handlers both answer invoke, and clearing a handler makes the channel
 * unavailable again.
 */
#include "platform/method_channels.h"
#include "support/test_support.h"

using namespace appshell;

namespace {
// Echoes what the channel passed in, so the result shows that the method and argument reached the
// handler unchanged.
QCoro::Task<Json> asyncSide(std::string method, Json argument)
{
    co_return Json {{"method", method}, {"argument", argument}};
}
}  // namespace

TEST(MethodChannels, MissingNativeSideAndRegisteredSides)
{
    MethodChannels channels;
    try {
        test::run(channels.invoke("window_channel", "setFullscreen", true));
        FAIL() << "no failure";
    } catch (const ChannelUnavailableError& e) {
        EXPECT_STREQ(e.what(), "window_channel not available on this platform");
    }

    channels.setHandler("window_channel", &asyncSide);
    EXPECT_EQ(test::run(channels.invoke("window_channel", "setFullscreen", true)),
              Json({{"method", "setFullscreen"}, {"argument", true}}));

    channels.setSyncHandler("wakelock_channel", [](const std::string& method, const Json&) -> Json {
        if (method == "enableWakelock")
            return true;
        // A NativeChannelError thrown by the synchronous handler reaches the awaiting caller, with
        // what() giving code: message.
        throw NativeChannelError("UNSUPPORTED", "no such method");
    });
    EXPECT_EQ(test::run(channels.invoke("wakelock_channel", "enableWakelock")), Json(true));
    try {
        test::run(channels.invoke("wakelock_channel", "other"));
        FAIL() << "no failure";
    } catch (const NativeChannelError& e) {
        EXPECT_EQ(e.code(), "UNSUPPORTED");
        EXPECT_STREQ(e.what(), "UNSUPPORTED: no such method");
    }

    // An empty handler removes the registration: hasHandler turns false and invoke fails as
    // before.
    channels.setHandler("window_channel", {});
    EXPECT_FALSE(channels.hasHandler("window_channel"));
    EXPECT_THROW(test::run(channels.invoke("window_channel", "setFullscreen", false)), ChannelUnavailableError);
}
