/*
 * Tests how handlePaymentRedirect turns a redirect URL into an optional outcome string. Each test
 * runs the coroutine to completion with test::run against a local HttpFixtureServer. A callback
 * URL causes one GET, and its Location or status decides the outcome. Any other URL is decided
 * without a request. A LogCapture collects the log, and every test that sends the secret checks
 * that it never appears in a captured line.
 */
#include "fixtures/http_fixture_server.h"
#include "services/app_dio.h"
#include "services/payment_callback.h"
#include "support/test_support.h"

#include <QElapsedTimer>
#include <QTcpServer>

using namespace appshell;
using appshell::test::FixtureResponse;
using appshell::test::HttpFixtureServer;
using appshell::test::LogCapture;

namespace {
// Secrets a gateway may put into the callback's query and into the Location it answers with:
// neither may reach a log line.
constexpr char kSecret[] = "s3cr3t";
// The path the handler treats as the callback; tests register fixture answers under it and count
// hits on it.
const QByteArray kCallbackPath = "/payment/process-payment-callback";

// Builds an absolute URL on the fixture server with the secret as the token query, so a log line
// that echoed the query would contain kSecret.
QString callbackUrl(const HttpFixtureServer& server)
{
    return server.url(QString::fromLatin1(kCallbackPath) + QStringLiteral("?token=") + QLatin1String(kSecret))
        .toString();
}

// Scans every captured line and prints the offending one when it fails.
void expectNoSecretLogged(const LogCapture& log)
{
    for (const QString& line : log.lines())
        EXPECT_FALSE(line.contains(QLatin1String(kSecret))) << line.toStdString();
}
}  // namespace

// The fixture answers 302 with a Location that carries ids, amount and a secret sig. The outcome
// maps ids=7 and totalOrderAmount=10.50 into qx_ parameters. One hit shows the Location was not
// requested. The log keeps only its scheme, host and path.
TEST(PaymentCallback, IsFinalizedThroughTheClientWithoutFollowingTheRedirect)
{
    LogCapture log;
    HttpFixtureServer server;
    server.on(kCallbackPath,
              FixtureResponse::redirect(
                  QByteArray("https://shop.example/order-confirmation?ids=7&totalOrderAmount=10.50&sig=") + kSecret));
    AppDio client;
    const std::optional<QString> outcome = test::run(handlePaymentRedirect(client, callbackUrl(server)));
    EXPECT_EQ(outcome, QStringLiteral("qx_pay_status=success&qx_order_ids=7&qx_order_amount=10.50"));
    EXPECT_EQ(server.hits(kCallbackPath), 1);
    EXPECT_TRUE(log.containsBody(QStringLiteral("AppShell [INF] Payment callback finalized natively (status=302, "
                                                "location=https://shop.example/order-confirmation)")))
        << log.bodies().join('\n').toStdString();
    expectNoSecretLogged(log);
}

// A 404 with no Location: the outcome comes from the callback URL itself and is failed, and the
// log prints location=null.
TEST(PaymentCallback, AnAnswerWithoutLocationIsJudgedByTheCallbackUrl)
{
    LogCapture log;
    HttpFixtureServer server;
    server.on(kCallbackPath, FixtureResponse::text("processed", "text/plain", 404));
    AppDio client;
    EXPECT_EQ(test::run(handlePaymentRedirect(client, callbackUrl(server))), QStringLiteral("qx_pay_status=failed"));
    EXPECT_TRUE(log.containsBody(
        QStringLiteral("AppShell [INF] Payment callback finalized natively (status=404, location=null)")));
    expectNoSecretLogged(log);
}

// Every failure of the request is the "failed" outcome (the order reconciles server-side) with
// the client's reason in the log, never the request's query.
TEST(PaymentCallback, CapsAndDeadlineOfTheClientHold)
{
    // One failure mode: its label for SCOPED_TRACE, the fixture answer, and the expected start of
    // the reason.
    struct Case {
        const char* name;
        FixtureResponse response;
        QString reason;  // the start of the client's failure text
    };
    // A 302 with a valid Location whose generated body has the given size and framing, so only the
    // body can make the request fail.
    const auto redirectWith = [](qint64 bodySize, FixtureResponse::Framing framing) {
        FixtureResponse r = FixtureResponse::generated(bodySize);
        r.status = 302;
        r.framing = framing;
        return r.header("Location", "https://shop.example/order-confirmation?ids=1");
    };
    // The server accepts the request but never answers, so only the deadline can end it.
    FixtureResponse silent;
    silent.fault = FixtureResponse::Fault::noResponse;
    // The cap as decimal text, as it appears in the failure message.
    const QString cap = QString::number(kPaymentCallbackMaxBody);
    // One byte over the cap with a Content-Length tests the announced size. Four times the cap
    // read until close tests the count taken while reading. Each reason stops at "[GET http", so
    // the URL tail where the query would sit is not matched.
    const Case cases[] = {
        {"never answers", silent, QStringLiteral("Request timed out: no complete response within 0.3 s [GET http")},
        {"announces a body over the cap",
         redirectWith(kPaymentCallbackMaxBody + 1, FixtureResponse::Framing::contentLength),
         QStringLiteral("Response body larger than ") + cap + QStringLiteral(" bytes [GET http")},
        {"sends a body over the cap without a length",
         redirectWith(4 * kPaymentCallbackMaxBody, FixtureResponse::Framing::untilClose),
         QStringLiteral("Response body larger than ") + cap + QStringLiteral(" bytes [GET http")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        HttpFixtureServer server;
        server.on(kCallbackPath, c.response);
        // Time-outs far beyond the deadline: only the deadline can end the silent case.
        AppDio client(std::chrono::seconds(60), std::chrono::seconds(60));
        QElapsedTimer elapsed;
        elapsed.start();
        // The 300 ms deadline passed here shows in the message as 0.3 s.
        const std::optional<QString> outcome =
            test::run(handlePaymentRedirect(client, callbackUrl(server), std::chrono::milliseconds(300)));
        // The 10 s bound lies far below the 60 s client time-outs, so passing shows that the
        // deadline or the cap ended the request.
        EXPECT_LT(elapsed.elapsed(), 10'000);
        EXPECT_EQ(outcome, QStringLiteral("qx_pay_status=failed"));
        const QString prefix =
            QStringLiteral("AppShell [ERR] Payment callback finalize failed (order will reconcile server-side): ");
        bool logged = false;
        // Passes if any captured body starts with the prefix followed by this case's reason.
        for (const QString& body : log.bodies())
            logged |= body.startsWith(prefix + c.reason);
        EXPECT_TRUE(logged) << log.bodies().join('\n').toStdString();
        expectNoSecretLogged(log);
    }
}

TEST(PaymentCallback, UnreachableCallbackFallsBackToItsOwnUrl)
{
    LogCapture log;
    // A throwaway listener takes a free loopback port. It is destroyed at the end of the block, so
    // nothing listens there and the GET below meets a connection error.
    quint16 port = 0;
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost);
        port = probe.serverPort();
    }
    AppDio client;
    // Built by hand because no fixture server owns this port.
    const QString callback =
        QStringLiteral("http://127.0.0.1:%1/payment/process-payment-callback?token=%2").arg(port).arg(kSecret);
    EXPECT_EQ(test::run(handlePaymentRedirect(client, callback)), QStringLiteral("qx_pay_status=failed"));
    bool logged = false;
    for (const QString& body : log.bodies())
        logged |= body.startsWith(
            QStringLiteral("AppShell [ERR] Payment callback finalize failed (order will reconcile server-side): "
                           "Connection error: "));
    EXPECT_TRUE(logged) << log.bodies().join('\n').toStdString();
    expectNoSecretLogged(log);
}

// No route is registered, so any request would be recorded but answered with nothing useful; the
// test only checks that none arrives.
TEST(PaymentCallback, OtherRedirectsAreDecidedWithoutARequest)
{
    HttpFixtureServer server;
    AppDio client;
    const auto at = [&server](const char* path) { return server.url(QString::fromLatin1(path)).toString(); };
    // An order-confirmation path gives success with its ids, a failed checkout path gives failed,
    // and an unrelated path gives no outcome at all.
    EXPECT_EQ(test::run(handlePaymentRedirect(client, at("/order-confirmation?ids=3"))),
              QStringLiteral("qx_pay_status=success&qx_order_ids=3"));
    EXPECT_EQ(test::run(handlePaymentRedirect(client, at("/checkout/failed"))), QStringLiteral("qx_pay_status=failed"));
    EXPECT_EQ(test::run(handlePaymentRedirect(client, at("/cart"))), std::nullopt);
    EXPECT_TRUE(server.requests().empty());
}
