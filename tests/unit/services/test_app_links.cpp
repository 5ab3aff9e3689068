// The app-link service: which links it keeps, what it tells the shell screen, and its browser
// opener on the native channel.
#include "platform/method_channels.h"
#include "services/app_links.h"
#include "support/test_support.h"

using namespace appshell;
using namespace appshell::test;

namespace {

// Fixture: one AppLinks registered for two schemes, sharing the fixture's MethodChannels, with a
// clock lambda that always returns the same UTC instant so every receivedAt stamp is known in
// advance.
class AppLinksTest : public ::testing::Test {
public:
    MethodChannels channels;
    AppLinks links {QStringList {QStringLiteral("appshell"), QStringLiteral("learnapp")}, channels,
                    [] { return QDateTime(QDate(2026, 3, 7), QTime(9, 41, 7, 215), Qt::UTC); }};
    // URLs collected by the listener lambdas that tests install; it stays empty in tests that set
    // no listener.
    QStringList heard;
};

TEST_F(AppLinksTest, KeepsOnlyLinksOfItsOwnSchemes)
{
    links.setLinkListener([this](const QString& url) { heard << url; });
    // Each case gives the incoming URL, whether AppLinks keeps it as current, and the one log body
    // expected. The cases show that scheme matching ignores case and logs the scheme lowercased,
    // that the query is dropped from the log line, and that the listener gets the URL exactly as
    // received.
    const struct {
        const char* url;
        bool kept;
        const char* log;  // without the time stamp
    } cases[] = {
        {"appshell://open/item?id=7", true, "AppLinks [INF] Link received: appshell://open/item"},
        {"learnapp:course/7", true, "AppLinks [INF] Link received: learnapp:course/7"},
        {"AppShell://open/x", true, "AppLinks [INF] Link received: appshell://open/x"},
        {"https://example.org/?token=secret", false,
         "AppLinks [WRN] Link ignored, its scheme is not registered: https://example.org/"},
        {"file:///etc/passwd", false, "AppLinks [WRN] Link ignored, its scheme is not registered: file:///etc/passwd"},
        {"appshellx://open", false, "AppLinks [WRN] Link ignored, its scheme is not registered: appshellx://open"},
        {"no scheme at all", false, "AppLinks [WRN] Link ignored, its scheme is not registered: no scheme at all"},
    };
    for (const auto& c : cases) {
        // take() clears whatever link the previous case kept, so current() reflects only this
        // case.
        links.take();
        heard.clear();
        LogCapture log;
        links.receive(QString::fromUtf8(c.url));
        EXPECT_EQ(log.bodies(), QStringList {QString::fromUtf8(c.log)}) << c.url;
        EXPECT_EQ(links.current().url.has_value(), c.kept) << c.url;
        EXPECT_EQ(heard, c.kept ? QStringList {QString::fromUtf8(c.url)} : QStringList {}) << c.url;
        if (c.kept) {
            // The fixed clock renders as ISO 8601 with milliseconds and a Z suffix.
            EXPECT_EQ(links.current().receivedAt, QStringLiteral("2026-03-07T09:41:07.215Z"));
        }
    }
}

TEST_F(AppLinksTest, AnIgnoredLinkLeavesTheKeptOneAlone)
{
    // A kept link is not replaced by a later link whose scheme is not registered.
    links.receive(QStringLiteral("appshell://a"));
    links.receive(QStringLiteral("https://b.test/"));
    EXPECT_EQ(links.current().url, QStringLiteral("appshell://a"));
}

TEST_F(AppLinksTest, RemovedListenerHearsNothing)
{
    links.setLinkListener([this](const QString& url) { heard << url; });
    // An empty std::function removes the listener; the link is still kept as current.
    links.setLinkListener({});
    links.receive(QStringLiteral("appshell://a"));
    EXPECT_TRUE(heard.isEmpty());
    EXPECT_EQ(links.current().url, QStringLiteral("appshell://a"));
}

TEST_F(AppLinksTest, ASourceThatFailsStillEndsTheStart)
{
    // The source coroutine throws IoError. The warning appears once across two ensureStarted
    // calls, so a failed start still counts as done and is not retried.
    links.setSource([]() -> QCoro::Task<> { throw IoError("bus gone"); });
    LogCapture log;
    run(links.ensureStarted());
    run(links.ensureStarted());
    EXPECT_EQ(log.bodies(), QStringList {QStringLiteral("AppLinks [WRN] The link source did not start: bus gone")});
}

TEST_F(AppLinksTest, CannotOpenInBrowserOnThisPlatform) { EXPECT_FALSE(links.canOpenInBrowser()); }

TEST_F(AppLinksTest, OpenInBrowserAsksTheNativeChannel)
{
    std::vector<Json> asked;
    Json answer = true;
    // Records each method and argument sent on kAppLinksChannel and returns answer: true maps to
    // true, and null (set below) maps to false.
    channels.setSyncHandler(kAppLinksChannel, [&](const std::string& method, const Json& argument) -> Json {
        asked.push_back(Json {{"method", method}, {"argument", argument}});
        return answer;
    });
    EXPECT_TRUE(run(links.openInBrowser(QUrl(QStringLiteral("https://a.test/x?y=1")))));
    // The URL is sent inside an object under the key "url", query included and unchanged.
    EXPECT_EQ(asked.at(0), (Json {{"method", "openInBrowser"}, {"argument", {{"url", "https://a.test/x?y=1"}}}}));
    answer = nullptr;
    EXPECT_FALSE(run(links.openInBrowser(QUrl(QStringLiteral("https://a.test/")))));
}

TEST_F(AppLinksTest, OpenInBrowserFailureIsLoggedAndFalse)
{
    LogCapture log;
    // No handler is registered on the channel here, so the call fails; openInBrowser logs the
    // error and returns false instead of throwing.
    EXPECT_FALSE(run(links.openInBrowser(QUrl(QStringLiteral("https://a.test/")))));
    EXPECT_EQ(log.bodies(),
              QStringList {QStringLiteral(
                  "AppLinks [ERR] openInBrowser failed: app_links_channel not available on this platform")});
}

}  // namespace
