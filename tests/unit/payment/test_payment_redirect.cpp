/*
 * Checks the three helpers that read a page's redirect after payment: the outcome query built from
 * a confirmation URL, whether a main-frame URL counts as a payment redirect, and which kind of
 * redirect it is. Each table row is traced with its URL, so a failing row names itself.
 */
#include "payment/payment_redirect.h"
#include "support/test_support.h"

using namespace appshell;
using appshell::test::LogCapture;

TEST(PaymentRedirect, OutcomeOfAPostPaymentUrl)
{
    struct Row {
        QString url;
        QString outcome;
    };
    // Worked rows: ids 12,13 come back with the comma encoded as %2C; a + in the query reads as a
    // space and leaves as %20; an empty totalOrderAmount adds no amount; the path matches in any
    // letter case; any other path, or no URL at all, gives failed.
    const Row rows[] = {
        {QStringLiteral("https://shop.example/order-confirmation?ids=12,13&totalOrderAmount=499.00"),
         QStringLiteral("qx_pay_status=success&qx_order_ids=12%2C13&qx_order_amount=499.00")},
        {QStringLiteral("https://shop.example/order-confirmation"), QStringLiteral("qx_pay_status=success")},
        {QStringLiteral("https://shop.example/Order-Confirmation?ids=a+b"),
         QStringLiteral("qx_pay_status=success&qx_order_ids=a%20b")},
        {QStringLiteral("https://shop.example/order-confirmation?ids=a%20b&totalOrderAmount="),
         QStringLiteral("qx_pay_status=success&qx_order_ids=a%20b")},
        {QStringLiteral("https://shop.example/checkout/failed"), QStringLiteral("qx_pay_status=failed")},
        {QString(), QStringLiteral("qx_pay_status=failed")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url.toStdString());
        EXPECT_EQ(buildPaymentOutcome(row.url), row.outcome);
    }
    // The capture only sees lines logged after it is made, so the failed redirect is built again
    // here.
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
    // Neither the bare checkout path nor a path ending in payment-callback without process- in
    // front counts as a redirect.
    EXPECT_FALSE(isPaymentRedirect(QStringLiteral("https://shop.example/payment-callback")));
}

TEST(PaymentRedirect, KindOfACancelledRedirect)
{
    struct Row {
        const char* url;
        std::optional<PaymentRedirectKind> kind;
    };
    const Row rows[] = {
        {"https://pay.example/PAYMENT/Process-Payment-Callback?x=1", PaymentRedirectKind::callback},
        // The callback wins over an outcome path in its query.
        {"https://pay.example/process-payment-callback?next=/order-confirmation", PaymentRedirectKind::callback},
        {"https://shop.example/Order-Confirmation?ids=1", PaymentRedirectKind::confirmation},
        {"https://shop.example/checkout/FAILED", PaymentRedirectKind::failed},
        {"https://shop.example/checkout", std::nullopt},
        {"", std::nullopt},
    };
    // The URLs are plain ASCII literals, so Latin-1 conversion keeps them byte for byte.
    for (const Row& row : rows)
        EXPECT_EQ(paymentRedirectKind(QString::fromLatin1(row.url)), row.kind) << row.url;
}
