// Turning the end of a payment checkout into the short outcome text the web application reads
// from its query ("qx_pay_status=success&qx_order_ids=..."), for redirects caught in the main
// web view.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <chrono>
#include <optional>

namespace appshell {

// A main-frame navigation that ends a checkout: the lower-cased URL contains
// "/payment/process-payment-callback", "/order-confirmation" or "/checkout/failed".
bool isPaymentRedirect(const QString& url);

// The outcome text for a post-payment URL; never fails.
QString buildPaymentOutcome(const QString& url);

// Fetches a gateway callback URL without following redirects and gives its Location header.
QCoro::Task<std::optional<QString>> finalizePaymentCallback(QString url,
                                                            std::chrono::milliseconds timeout = std::chrono::seconds(25));

// The outcome for a redirect the main web view cancelled, or nullopt when it is none of the three.
QCoro::Task<std::optional<QString>> handlePaymentRedirect(QString url);

// encodeURIComponent: letters, digits and - _ . ! ~ * ' ( ) stay, every other UTF-8 byte is %XX.
QString encodeUriComponent(const QString& text);

}  // namespace appshell
