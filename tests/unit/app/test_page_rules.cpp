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

TEST(PageRules, TheLocalCertificateIsAcceptedForTheServersOwnOriginOnly)
{
    const QByteArray own = "own certificate (DER)";
    const QByteArray other = "another certificate";
    struct Row {
        const char* url;
        QByteArray presented;
        std::optional<int> serverPort;
        bool accepted;
    };
    const Row rows[] = {
        {"https://localhost:4431/abc/sdk/b/index.html", own, 4431, true},
        {"https://127.0.0.1:4431/abc/health", own, 4431, true},
        {"https://localhost:4431/", other, 4431, false},      // another key on the right port
        {"https://localhost:4432/", own, 4431, false},        // the right key on another port
        {"https://evil.example:4431/", own, 4431, false},     // the key shown for another host
        {"https://localhost.evil.example:4431/", own, 4431, false},
        {"https://pay.example/checkout", own, 4431, false},
        {"http://localhost:4431/", own, 4431, false},
        {"https://localhost/", own, 443, false},              // no port written: not the server's URL form
        {"https://localhost:4431/", own, std::nullopt, false},  // the server has not started
        {"https://localhost:4431/", QByteArray(), 4431, false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(acceptsLocalServerCertificate(QUrl(QString::fromLatin1(row.url)), row.presented, row.serverPort, own),
                  row.accepted)
            << row.url;
}
