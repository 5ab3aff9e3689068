// Turning the end of a payment checkout into the short outcome text the web application reads
// from its query ("qx_pay_status=success&qx_order_ids=..."), for redirects caught in the main
// web view. Pure rules; the request that finalises a gateway callback is made by the services
// layer with the shell's HTTP client (services/payment_callback.h).
#pragma once

#include <QString>
#include <optional>

namespace appshell {

// A main-frame navigation that ends a checkout: the lower-cased URL contains
// "/payment/process-payment-callback", "/order-confirmation" or "/checkout/failed".
bool isPaymentRedirect(const QString& url);

// What a redirect the main web view cancelled asks of the shell.
enum class PaymentRedirectKind {
    callback,      // "process-payment-callback": fetch it natively, its Location is the outcome URL
    confirmation,  // "/order-confirmation": the URL itself carries the outcome
    failed,        // "/checkout/failed"
};
// nullopt when the URL is none of the three (matched without case, in the order above).
std::optional<PaymentRedirectKind> paymentRedirectKind(const QString& url);

// The outcome text for a post-payment URL; never fails.
QString buildPaymentOutcome(const QString& url);

// encodeURIComponent: letters, digits and - _ . ! ~ * ' ( ) stay, every other UTF-8 byte is %XX.
QString encodeUriComponent(const QString& text);

}  // namespace appshell
