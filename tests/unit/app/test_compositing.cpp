#include "app/compositing.h"

#include <gtest/gtest.h>

using namespace appshell;

TEST(Compositing, SettingThenChromiumSwitchesThenTheDisplayDecide)
{
    const QString xcb = QStringLiteral("xcb");
    struct Row {
        CompositingFacts facts;
        Compositing expected;
        const char* reasonPart;
    };
    const Row rows[] = {
        // The setting wins over everything, in any letter case.
        {{QStringLiteral("software"), {}, xcb, true}, Compositing::software, "APPSHELL_COMPOSITING=software"},
        {{QStringLiteral(" GPU "), QStringLiteral("--disable-gpu"), xcb, false},
         Compositing::gpu,
         "APPSHELL_COMPOSITING=gpu"},
        // Chromium without its GPU draws in software anyway.
        {{{}, QStringLiteral("--no-sandbox --disable-gpu"), xcb, true}, Compositing::software, "--disable-gpu"},
        {{{}, QStringLiteral("--disable-gpu-compositing"), QStringLiteral("wayland"), std::nullopt},
         Compositing::software,
         "--disable-gpu-compositing"},
        // Only the whole switch counts.
        {{{}, QStringLiteral("--disable-gpu-shader-disk-cache"), xcb, true}, Compositing::gpu, "default"},
        // An X server without direct rendering (Xvfb, most remote sessions) means OpenGL on the CPU.
        {{{}, {}, xcb, false}, Compositing::software, "no direct rendering"},
        {{{}, {}, xcb, true}, Compositing::gpu, "default"},
        {{{}, {}, xcb, std::nullopt}, Compositing::gpu, "default"},
        {{{}, {}, QStringLiteral("wayland"), false}, Compositing::gpu, "default"},
        // An unknown value is named and otherwise ignored.
        {{QStringLiteral("fast"), {}, xcb, false}, Compositing::software, "APPSHELL_COMPOSITING=fast is not"},
        {{QStringLiteral("fast"), {}, xcb, true}, Compositing::gpu, "and was ignored"},
    };
    for (const Row& row : rows) {
        const CompositingChoice choice = chooseCompositing(row.facts);
        SCOPED_TRACE(row.facts.setting.toStdString() + " | " + row.facts.chromiumFlags.toStdString());
        EXPECT_EQ(choice.mode, row.expected);
        EXPECT_TRUE(choice.reason.contains(QLatin1String(row.reasonPart))) << choice.reason.toStdString();
    }
}
