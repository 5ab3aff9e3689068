#include "payment/payment_redirect.h"
#include "support/test_support.h"

#include <QTcpServer>
#include <QTcpSocket>

using namespace appshell;
using appshell::test::LogCapture;

TEST(PaymentRedirect, OutcomeOfAPostPaymentUrl)
{
    struct Row {
        QString url;
        QString outcome;
    };
    const Row rows[] = {
        {QStringLiteral("https://shop.example/order-confirmation?ids=12,13&totalOrderAmount=499.00"),
         QStringLiteral("qx_pay_status=success&qx_order_ids=12%2C13&qx_order_amount=499.00")},
        {QStringLiteral("https://shop.example/order-confirmation"), QStringLiteral("qx_pay_status=success")},
        {QStringLiteral("https://shop.example/Order-Confirmation?ids=a+b"), QStringLiteral("qx_pay_status=success&qx_order_ids=a%20b")},
        {QStringLiteral("https://shop.example/order-confirmation?ids=a%20b&totalOrderAmount="),
         QStringLiteral("qx_pay_status=success&qx_order_ids=a%20b")},
        {QStringLiteral("https://shop.example/checkout/failed"), QStringLiteral("qx_pay_status=failed")},
        {QString(), QStringLiteral("qx_pay_status=failed")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url.toStdString());
        EXPECT_EQ(buildPaymentOutcome(row.url), row.outcome);
    }
    LogCapture log;
    buildPaymentOutcome(QStringLiteral("https://shop.example/checkout/failed"));
    EXPECT_TRUE(log.containsBody(QStringLiteral(
        "WebViewHelpers [INF] Redirect is not order-confirmation (https://shop.example/checkout/failed) → failed")));
}

TEST(PaymentRedirect, MainFrameTest)
{
    EXPECT_TRUE(isPaymentRedirect(QStringLiteral("https://pay.example/PAYMENT/process-payment-callback?x=1")));
    EXPECT_TRUE(isPaymentRedirect(QStringLiteral("https://shop.example/order-confirmation")));
    EXPECT_TRUE(isPaymentRedirect(QStringLiteral("https://shop.example/checkout/failed?r=2")));
    EXPECT_FALSE(isPaymentRedirect(QStringLiteral("https://shop.example/checkout")));
    EXPECT_FALSE(isPaymentRedirect(QStringLiteral("https://shop.example/payment-callback")));
}

namespace {
// Answers every request with a 302 whose Location is `location`.
class RedirectServer : public QTcpServer {
public:
    explicit RedirectServer(QByteArray location) : m_location(std::move(location))
    {
        listen(QHostAddress::LocalHost);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    if (!socket->readAll().contains("\r\n\r\n"))
                        return;
                    socket->write("HTTP/1.1 302 Found\r\nLocation: " + m_location + "\r\nContent-Length: 5\r\n\r\nmoved");
                    socket->disconnectFromHost();
                });
            }
        });
    }
    QString url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(serverPort()).arg(path); }

private:
    QByteArray m_location;
};
}  // namespace

TEST(PaymentRedirect, CallbackIsFinalizedNativelyWithoutFollowingTheRedirect)
{
    LogCapture log;
    RedirectServer server("https://shop.example/order-confirmation?ids=7&totalOrderAmount=10.50");
    const QString callback = server.url(QStringLiteral("/payment/process-payment-callback?token=abc"));
    const std::optional<QString> outcome = test::run(handlePaymentRedirect(callback));
    EXPECT_EQ(outcome, QStringLiteral("qx_pay_status=success&qx_order_ids=7&qx_order_amount=10.50"));
    EXPECT_TRUE(log.containsBody(QStringLiteral(
        "AppShell [INF] Payment callback finalized natively (status=302, location=https://shop.example/order-confirmation?ids=7&totalOrderAmount=10.50)")));
}

TEST(PaymentRedirect, UnreachableCallbackFallsBackToItsOwnUrl)
{
    LogCapture log;
    quint16 port = 0;
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost);
        port = probe.serverPort();
    }
    const QString callback = QStringLiteral("http://127.0.0.1:%1/payment/process-payment-callback").arg(port);
    EXPECT_EQ(test::run(handlePaymentRedirect(callback)), QStringLiteral("qx_pay_status=failed"));
    bool logged = false;
    for (const QString& body : log.bodies())
        logged |= body.startsWith(QStringLiteral("AppShell [ERR] Payment callback finalize failed (order will reconcile server-side): "));
    EXPECT_TRUE(logged) << log.bodies().join('\n').toStdString();
    EXPECT_EQ(test::run(handlePaymentRedirect(QStringLiteral("https://shop.example/checkout/failed"))),
              QStringLiteral("qx_pay_status=failed"));
    EXPECT_EQ(test::run(handlePaymentRedirect(QStringLiteral("https://shop.example/cart"))), std::nullopt);
}
