/*
 * Recognises the URLs that end a checkout and turns a post-payment URL into the outcome text the
 * web application reads. isPaymentRedirect and paymentRedirectKind both match fragments of the
 * lower-cased URL. buildPaymentOutcome reports success only for an order-confirmation path and
 * copies its ids and totalOrderAmount query values, re-escaped by encodeUriComponent so that each
 * value stays a single query value.
 */
#include "payment/payment_redirect.h"

#include "common/logger.h"
#include "common/url_text.h"

#include <QUrl>
#include <QUrlQuery>

namespace appshell {

namespace {
const Logger kHelpers("WebViewHelpers");
}  // namespace

bool isPaymentRedirect(const QString& url)
{
    const QString lower = url.toLower();
    return lower.contains(QLatin1String("/payment/process-payment-callback"))
           || lower.contains(QLatin1String("/order-confirmation")) || lower.contains(QLatin1String("/checkout/failed"));
}

QString encodeUriComponent(const QString& text)
{
    // Besides ASCII letters and digits, only these bytes stay unescaped.
    static const QByteArray kKeep = "-_.!~*'()";
    QString out;
    // Each UTF-8 byte is tested on its own, so "é" (bytes C3 A9) becomes "%C3%A9" and a blank
    // (0x20) becomes "%20"; the first "%" is literal, the width 2 with '0' padding keeps "%0A" two
    // digits, and toUpper gives capital hex.
    for (const char c : text.toUtf8()) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || kKeep.contains(c))
            out += QChar(b);
        else
            out += QStringLiteral("%%1").arg(b, 2, 16, QChar(u'0')).toUpper();
    }
    return out;
}

QString buildPaymentOutcome(const QString& url)
{
    if (url.isEmpty()) {
        kHelpers.info(QStringLiteral("No post-payment redirect captured → treating as failed"));
        return QStringLiteral("qx_pay_status=failed");
    }
    const QUrl parsed(url);
    if (!parsed.isValid())
        return QStringLiteral("qx_pay_status=failed");
    // Only the path is tested, so a query that merely mentions order-confirmation does not count;
    // callback and checkout/failed URLs end here as failed.
    if (!parsed.path().toLower().contains(QLatin1String("order-confirmation"))) {
        kHelpers.info(QStringLiteral("Redirect is not order-confirmation (") + urlForLog(url)
                      + QStringLiteral(") → failed"));
        return QStringLiteral("qx_pay_status=failed");
    }
    // Query values are decoded as a form would be: "+" is a blank.
    const auto value = [&parsed](const QString& key) {
        // Fetched still escaped so that a literal "+" (sent as "%2B") survives: "a+b%2Bc" becomes
        // "a%20b%2Bc", then "a b+c".
        QString raw = QUrlQuery(parsed).queryItemValue(key, QUrl::FullyEncoded);
        raw.replace(u'+', QStringLiteral("%20"));
        return QUrl::fromPercentEncoding(raw.toUtf8());
    };
    // Empty or missing values are left out: ids=12,13 and totalOrderAmount=9.50 give
    // "qx_pay_status=success&qx_order_ids=12%2C13&qx_order_amount=9.50".
    QStringList parts {QStringLiteral("qx_pay_status=success")};
    const QString ids = value(QStringLiteral("ids"));
    const QString amount = value(QStringLiteral("totalOrderAmount"));
    if (!ids.isEmpty())
        parts << QStringLiteral("qx_order_ids=") + encodeUriComponent(ids);
    if (!amount.isEmpty())
        parts << QStringLiteral("qx_order_amount=") + encodeUriComponent(amount);
    return parts.join(u'&');
}

std::optional<PaymentRedirectKind> paymentRedirectKind(const QString& url)
{
    const QString lower = url.toLower();
    // Tested first, so a URL holding several fragments is classed as callback.
    if (lower.contains(QLatin1String("process-payment-callback")))
        return PaymentRedirectKind::callback;
    if (lower.contains(QLatin1String("/order-confirmation")))
        return PaymentRedirectKind::confirmation;
    if (lower.contains(QLatin1String("/checkout/failed")))
        return PaymentRedirectKind::failed;
    return std::nullopt;
}

}  // namespace appshell
