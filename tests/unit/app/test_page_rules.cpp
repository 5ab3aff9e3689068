#include "app/page_rules.h"

#include <gtest/gtest.h>

using namespace appshell;

namespace {
PageUrlInput input(std::optional<QString> devServer, bool localPort, QString cdn = {})
{
    PageUrlInput in;
    in.sdkId = QStringLiteral("learn");
    in.folder = QStringLiteral("learn-web");
    in.mainFile = QStringLiteral("index.html");
    in.remoteCdnUrl = cdn;
    in.devServer = devServer;
    in.sdkUrl = [localPort](const QString& folder, const QString& file) -> std::optional<QString> {
        if (!localPort)
            return std::nullopt;
        return QStringLiteral("https://localhost:4431/sdk/") + folder + QStringLiteral("/") + file;
    };
    return in;
}
}  // namespace

TEST(PageRules, PageUrlForDevServerLocalServerAndCdn)
{
    const QString dev = QStringLiteral("http://127.0.0.1:5173");
    const QString cdn = QStringLiteral("https://cdn.example/learn/index.html");
    struct Row {
        PageUrlInput in;
        QString route, query;
        std::optional<QString> expected;
    };
    const Row rows[] = {
        {input(dev, true), QStringLiteral("/courses"), {}, dev + QStringLiteral("/courses")},
        {input(dev, true), {}, QStringLiteral("a=1"), dev + QStringLiteral("?a=1")},
        {input(std::nullopt, true), {}, {}, QStringLiteral("https://localhost:4431/sdk/learn-web/index.html")},
        {input(std::nullopt, true), QStringLiteral("/courses"), {},
         QStringLiteral("https://localhost:4431/sdk/learn-web//courses.html")},
        {input(std::nullopt, true), QStringLiteral("/courses/"), QStringLiteral("qx_pay_status=failed"),
         QStringLiteral("https://localhost:4431/sdk/learn-web//courses.html?qx_pay_status=failed")},
        {input(std::nullopt, true), QStringLiteral("/"), {}, QStringLiteral("https://localhost:4431/sdk/learn-web/index.html")},
        {input(std::nullopt, true), QStringLiteral("courses"), {}, QStringLiteral("https://localhost:4431/sdk/learn-web/index.html")},
        {input(std::nullopt, false, cdn + QStringLiteral("?v=2")), QStringLiteral("/courses"), QStringLiteral("x=1"),
         cdn + QStringLiteral("?v=2&x=1")},
        {input(std::nullopt, false), {}, {}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE((row.route + " " + row.query).toStdString());
        EXPECT_EQ(buildPageUrl(row.in, row.route, row.query), row.expected);
    }
}

TEST(PageRules, NavColor)
{
    EXPECT_EQ(parseNavColor(QStringLiteral("#1E88E5")), QColor::fromRgba(0xFF1E88E5));
    EXPECT_EQ(parseNavColor(QStringLiteral(" 801E88E5 ")), QColor::fromRgba(0x801E88E5));
    EXPECT_EQ(parseNavColor(QStringLiteral("##1e88e5")), QColor::fromRgba(0xFF1E88E5));
    EXPECT_EQ(parseNavColor(QStringLiteral("#FFF")), std::nullopt);
    EXPECT_EQ(parseNavColor(QStringLiteral("#GGGGGG")), std::nullopt);
    EXPECT_EQ(parseNavColor(std::nullopt), std::nullopt);
}

TEST(PageRules, OwnOrigins)
{
    const QStringList own {originOf(QStringLiteral("https://localhost:4431")), originOf(QStringLiteral("http://127.0.0.1:5173/app/"))};
    EXPECT_TRUE(isOwnOrigin(originOf(QStringLiteral("https://localhost:4431/sdk/a/index.html")), own));
    EXPECT_TRUE(isOwnOrigin(QStringLiteral("http://127.0.0.1:5173"), own));
    EXPECT_FALSE(isOwnOrigin(QStringLiteral("https://localhost:4432"), own));
    EXPECT_FALSE(isOwnOrigin(QStringLiteral("https://evil.example"), own));
    EXPECT_FALSE(isOwnOrigin(QString(), own));
}
