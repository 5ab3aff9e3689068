/*
 * Table test of filterBrowserSwitches. For a flags string, a remote-debugging value and the
 * developer setting, it checks the kept switches, the resulting debugging address and the log
 * texts that name what was dropped. Rows cover ordinary drawing switches, switches that loosen the
 * page's separation, look-alike names and positional arguments, and remote debugging with and
 * without the developer setting.
 */
#include "app/browser_switches.h"

#include <gtest/gtest.h>

using namespace appshell;

TEST(BrowserSwitches, AnOrdinaryRunKeepsOnlyDrawingSwitchesAndADeveloperRunKeepsLoopbackDebugging)
{
    struct Row {
        const char* flags;
        const char* remoteDebugging;
        bool devTools;
        const char* keptFlags;
        // nullopt means no remote debugging is passed on at all.
        std::optional<QString> keptDebugging;
        QStringList dropped;  // a part of each log text, in order
    };
    const Row rows[] = {
        // What the tests, the e2e runs and the scripts set.
        {"--disable-gpu", "", false, "--disable-gpu", std::nullopt, {}},
        {"  --disable-gpu   --disable-gpu-compositing ",
         "",
         false,
         "--disable-gpu --disable-gpu-compositing",
         std::nullopt,
         {}},
        {"--use-gl=swiftshader --force-device-scale-factor=1.5",
         "",
         false,
         "--use-gl=swiftshader --force-device-scale-factor=1.5",
         std::nullopt,
         {}},
        // Anything that loosens the page's separation goes, and is named.
        {"--disable-gpu --disable-web-security",
         "",
         false,
         "--disable-gpu",
         std::nullopt,
         {"switch --disable-web-security"}},
        {"-disable-web-security --no-sandbox --remote-debugging-port=9222 --user-data-dir=/tmp/x",
         "",
         false,
         "",
         std::nullopt,
         {"switch -disable-web-security", "switch --no-sandbox", "switch --remote-debugging-port=9222",
          "switch --user-data-dir=/tmp/x"}},
        // Only the whole name counts, and not a positional argument.
        {"--disable-gpu-and-web-security --use-glx=1 http://evil.example/",
         "",
         false,
         "",
         std::nullopt,
         {"--disable-gpu-and-web-security", "--use-glx=1", "http://evil.example/"}},
        // No remote debugging without the developer setting, at any address.
        {"", "9222", false, "", std::nullopt, {"QTWEBENGINE_REMOTE_DEBUGGING=9222 (needs APPSHELL_DEVTOOLS=1)"}},
        {"", "0.0.0.0:9222", false, "", std::nullopt, {"QTWEBENGINE_REMOTE_DEBUGGING=0.0.0.0:9222"}},
        // A developer keeps every switch but the debugging address; debugging listens on loopback.
        {"--disable-web-security --remote-debugging-address=0.0.0.0",
         "9222",
         true,
         "--disable-web-security",
         QStringLiteral("127.0.0.1:9222"),
         {"switch --remote-debugging-address=0.0.0.0"}},
        {"", "0.0.0.0:9333", true, "", QStringLiteral("127.0.0.1:9333"), {"address 0.0.0.0 (remote debugging"}},
        {"", "[::]:9333", true, "", QStringLiteral("127.0.0.1:9333"), {"address [::]"}},
        {"", "127.0.0.1:9444", true, "", QStringLiteral("127.0.0.1:9444"), {}},
        {"", "99999", true, "", std::nullopt, {"QTWEBENGINE_REMOTE_DEBUGGING=99999 (not a port)"}},
        {"", "host:", true, "", std::nullopt, {"(not a port)"}},
    };
    for (const Row& row : rows) {
        // The trace names a failing row by its inputs, since rows have no names of their own.
        SCOPED_TRACE(std::string(row.flags) + " | " + row.remoteDebugging + (row.devTools ? " | devtools" : ""));
        const BrowserSwitches got =
            filterBrowserSwitches(QString::fromUtf8(row.flags), QString::fromUtf8(row.remoteDebugging), row.devTools);
        EXPECT_EQ(got.chromiumFlags.toStdString(), row.keptFlags);
        EXPECT_EQ(got.remoteDebugging, row.keptDebugging);
        // The counts are compared first, and every message is printed joined by '|' so a mismatch
        // shows the whole list. Then each message must contain its expected fragment at the same
        // index, so the order of drops matters.
        ASSERT_EQ(got.dropped.size(), row.dropped.size()) << got.dropped.join(u'|').toStdString();
        for (qsizetype i = 0; i < row.dropped.size(); ++i)
            EXPECT_TRUE(got.dropped[i].contains(row.dropped[i])) << got.dropped[i].toStdString();
    }
}
