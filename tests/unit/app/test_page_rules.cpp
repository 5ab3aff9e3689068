/*
 * Table tests for the page rules, which are free functions of their inputs. They cover building
 * the page URL from a development server, the local file server or a CDN; parsing a navigation-bar
 * colour; normalising origins and checking whether one is the shell's own; and verdicts on
 * main-frame navigations, console lines, the local server's certificate, HTTPS to this machine and
 * frame navigations. Each table feeds its rows through one function and compares the result.
 */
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
    // A development server wins: the route is appended as written and the query follows "?".
    // Otherwise the local server is used, and a route "/courses" or "/courses/" becomes folder +
    // "/" + "/courses.html", giving the double slash. The routes "/" and "courses", which has no
    // leading slash, fall back to the main file. The CDN URL is used only when the local server
    // gives nothing. Its route is dropped, and the query joins with "&" because "?v=2" is already
    // there. With none of the three, the result is nullopt.
    const Row rows[] = {
        {input(dev, true), QStringLiteral("/courses"), {}, dev + QStringLiteral("/courses")},
        {input(dev, true), {}, QStringLiteral("a=1"), dev + QStringLiteral("?a=1")},
        {input(std::nullopt, true), {}, {}, QStringLiteral("https://localhost:4431/sdk/learn-web/index.html")},
        {input(std::nullopt, true),
         QStringLiteral("/courses"),
         {},
         QStringLiteral("https://localhost:4431/sdk/learn-web//courses.html")},
        {input(std::nullopt, true), QStringLiteral("/courses/"), QStringLiteral("qx_pay_status=failed"),
         QStringLiteral("https://localhost:4431/sdk/learn-web//courses.html?qx_pay_status=failed")},
        {input(std::nullopt, true),
         QStringLiteral("/"),
         {},
         QStringLiteral("https://localhost:4431/sdk/learn-web/index.html")},
        {input(std::nullopt, true),
         QStringLiteral("courses"),
         {},
         QStringLiteral("https://localhost:4431/sdk/learn-web/index.html")},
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
    // Six hex digits get alpha FF; eight are read as AARRGGBB, so "801E88E5" has alpha 0x80.
    // Spaces, repeated "#" and lower case are accepted. The three-digit short form, non-hex digits
    // and an absent value give nullopt.
    EXPECT_EQ(parseNavColor(QStringLiteral("#1E88E5")), QColor::fromRgba(0xFF1E88E5));
    EXPECT_EQ(parseNavColor(QStringLiteral(" 801E88E5 ")), QColor::fromRgba(0x801E88E5));
    EXPECT_EQ(parseNavColor(QStringLiteral("##1e88e5")), QColor::fromRgba(0xFF1E88E5));
    EXPECT_EQ(parseNavColor(QStringLiteral("#FFF")), std::nullopt);
    EXPECT_EQ(parseNavColor(QStringLiteral("#GGGGGG")), std::nullopt);
    EXPECT_EQ(parseNavColor(std::nullopt), std::nullopt);
}

TEST(PageRules, OwnOriginsAreComparedNormalised)
{
    // `originOf` keeps only the scheme, the lower-cased host and the port. It drops the path and a
    // default port: 443 for https and 80 for http, as the last two checks show.
    const QStringList own {originOf(QStringLiteral("https://localhost:4431")),
                           originOf(QStringLiteral("http://127.0.0.1:5173/app/")),
                           originOf(QStringLiteral("https://dev.example:443/app"))};
    struct Row {
        const char* origin;
        bool own;
    };
    // Origins are compared after normalising, so case and a written default port do not matter. A
    // blob URL counts by the origin inside it. The scheme and port must match, which is why http
    // on 4431 fails. "null", about:srcdoc and the empty string are never own.
    const Row rows[] = {
        {"https://localhost:4431/sdk/a/index.html", true},
        {"http://127.0.0.1:5173", true},
        {"https://dev.example", true},  // the browser writes no default port
        {"https://DEV.example:443/x?y", true},
        {"HTTPS://localhost:4431", true},
        {"blob:https://localhost:4431/7e1c0b5e-2f1a-4c55-9c39-0f4a3c1d2b11", true},
        {"https://localhost:4432", false},
        {"http://localhost:4431", false},
        {"https://dev.example:8443", false},
        {"https://evil.example", false},
        {"null", false},
        {"about:srcdoc", false},
        {"", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(isOwnOrigin(QString::fromUtf8(row.origin), own), row.own) << row.origin;
    EXPECT_EQ(originOf(QStringLiteral("https://Dev.Example:443/app")), QStringLiteral("https://dev.example"));
    EXPECT_EQ(originOf(QStringLiteral("http://[::1]:80/x")), QStringLiteral("http://[::1]"));
}

TEST(PageRules, TheMainFrameStaysOnOwnOrigins)
{
    const QStringList own {QStringLiteral("https://localhost:4431")};
    using C = NavigationCause;
    using V = NavigationVerdict;
    struct Row {
        const char* url;
        NavigationCause cause;
        NavigationVerdict verdict;
    };
    // Own-origin URLs pass for link, form and back/forward. The shell's own loads and reloads pass
    // for any URL. The two shop URLs are classed as payment redirects, whether reached by link or
    // by redirect. Other foreign web links open in the browser, including localhost on another
    // port. Foreign form submits, redirects and other causes are refused, and so are about:blank
    // on back/forward and file: and data: links.
    const Row rows[] = {
        {"https://localhost:4431/sdk/e2e/index.html", C::link, V::allow},
        {"https://localhost:4431/sdk/e2e/next.html", C::formSubmit, V::allow},
        {"https://localhost:4431/sdk/e2e/index.html", C::backForward, V::allow},
        {"https://cdn.example/e2e/index.html", C::shell, V::allow},  // the shell's own load
        {"about:blank", C::shell, V::allow},
        {"https://cdn.example/e2e/index.html", C::reload, V::allow},
        {"https://shop.example/order-confirmation?ids=1", C::link, V::paymentRedirect},
        {"https://shop.example/checkout/failed", C::redirect, V::paymentRedirect},
        {"https://news.example/article", C::link, V::openInBrowser},
        {"http://news.example/article", C::link, V::openInBrowser},
        {"https://news.example/article", C::formSubmit, V::refuse},
        {"https://news.example/article", C::redirect, V::refuse},
        {"https://news.example/article", C::other, V::refuse},
        {"about:blank", C::backForward, V::refuse},
        {"file:///etc/passwd", C::link, V::refuse},
        {"data:text/html,<script>1</script>", C::link, V::refuse},
        {"https://localhost:4432/", C::link, V::openInBrowser},
    };
    for (const Row& row : rows)
        EXPECT_EQ(mainFrameNavigation(QString::fromUtf8(row.url), row.cause, own), row.verdict)
            << row.url << " cause " << int(row.cause);
}

TEST(PageRules, ConsoleLinesOnlyFromOwnPagesAndScripts)
{
    const QStringList own {QStringLiteral("https://localhost:4431")};
    const QString page = QStringLiteral("https://localhost:4431/sdk/e2e/index.html");
    // A line is kept only when both the page and the script that wrote it are own. An empty or
    // about:srcdoc source, a foreign source, and an own script inside a foreign page are all
    // dropped.
    EXPECT_TRUE(keepConsoleLine(page, QStringLiteral("https://localhost:4431/sdk/e2e/app.js"), own));
    EXPECT_TRUE(keepConsoleLine(page, page, own));
    EXPECT_FALSE(keepConsoleLine(page, QStringLiteral("http://127.0.0.1:9000/files/attack/frame.html"), own));
    EXPECT_FALSE(keepConsoleLine(page, QStringLiteral("about:srcdoc"), own));
    EXPECT_FALSE(keepConsoleLine(page, QString(), own));
    EXPECT_FALSE(keepConsoleLine(QStringLiteral("https://cdn.example/e2e/index.html"),
                                 QStringLiteral("https://localhost:4431/sdk/e2e/app.js"), own));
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
        {"https://localhost:4431/", other, 4431, false},   // another key on the right port
        {"https://localhost:4432/", own, 4431, false},     // the right key on another port
        {"https://evil.example:4431/", own, 4431, false},  // the key shown for another host
        {"https://localhost.evil.example:4431/", own, 4431, false},
        {"https://pay.example/checkout", own, 4431, false},
        {"http://localhost:4431/", own, 4431, false},
        {"https://localhost/", own, 443, false},                // no port written: not the server's URL form
        {"https://localhost:4431/", own, std::nullopt, false},  // the server has not started
        {"https://localhost:4431/", QByteArray(), 4431, false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(acceptsLocalServerCertificate(QUrl(QString::fromLatin1(row.url)), row.presented, row.serverPort, own),
                  row.accepted)
            << row.url;
}

TEST(PageRules, HttpsOfThisMachineOnlyOnTheShellsPorts)
{
    const QStringList own {QStringLiteral("https://localhost:4431"), QStringLiteral("http://localhost:5173")};
    struct Row {
        const char* url;
        bool refused;
    };
    // Refused means https or wss to a loopback host (localhost in any case, 127.x.x.x, ::1 or a
    // name under .localhost) on a port that is not among the own origins' ports. Port 5173 passes
    // even though the list gives it with http. http and ws are never refused, and neither is a
    // host that only begins with "localhost".
    const Row rows[] = {
        {"https://localhost:4431/abc/sdk/b/index.html", false},
        {"https://127.0.0.1:4431/abc/health", false},
        {"https://localhost:5173/", false},  // a development server's port
        {"https://localhost:4432/", true},   // the certificate remembered for the host would pass
        {"https://127.0.0.1:8443/", true},
        {"https://127.9.9.9:4432/", true},
        {"https://[::1]:4432/", true},
        {"https://app.localhost:4432/", true},
        {"https://LOCALHOST/", true},       // 443
        {"http://localhost:4432/", false},  // no certificate at stake
        {"https://pay.example:4432/", false},
        {"https://localhost.evil.example:4432/", false},
        {"wss://localhost:4432/", true},
        {"ws://localhost:4432/", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(isStrayLoopbackHttps(QUrl(QString::fromLatin1(row.url)), own), row.refused) << row.url;
    // With no own origins, every HTTPS request to this machine counts as stray.
    EXPECT_TRUE(isStrayLoopbackHttps(QUrl(QStringLiteral("https://localhost:4431/")), {}));
}

TEST(PageRules, FramesNavigateToWebSchemesOnly)
{
    // Frames may go to http, https, about, data and blob URLs; any other scheme and the empty URL
    // are refused.
    for (const char* url : {"https://a.example/", "http://a.example/", "about:blank", "about:srcdoc",
                            "data:text/html,x", "blob:https://a.example/1"})
        EXPECT_TRUE(frameMayNavigate(QUrl(QString::fromLatin1(url)))) << url;
    for (const char* url : {"smb://attacker.example/share", "appshell://open/item?id=666", "file:///etc/passwd",
                            "intent://x#Intent;scheme=upi;end", "mailto:a@b.example", "javascript:alert(1)", ""})
        EXPECT_FALSE(frameMayNavigate(QUrl(QString::fromLatin1(url)))) << url;
}
