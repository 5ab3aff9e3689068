// Finalising a payment redirect the main web view cancelled: a gateway callback is fetched by the
// shell itself, through its HTTP client, and the callback's Location decides the outcome text
// (the outcome rules are in payment/payment_redirect.h).
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <chrono>
#include <optional>

namespace appshell {

class AppDio;

// The callback's answer is only a redirect: its body is read and thrown away, so a small cap is
// plenty, and a gateway that does not answer must not keep the outcome waiting for long.
inline constexpr qint64 kPaymentCallbackMaxBody = 64 * 1024;
inline constexpr std::chrono::milliseconds kPaymentCallbackDeadline {25'000};

// Fetches a gateway callback URL through `client` without following redirects and gives its
// Location header (nullopt when it has none). Never fails: a failure (refused, timed out, over
// the cap, not an http(s) URL) is logged under "AppShell" and is nullopt, since the order then
// reconciles server-side. Only the URLs' safe parts (urlForLog) reach the log. `client` need
// only outlive the call's start: the request keeps what it needs.
QCoro::Task<std::optional<QString>>
finalizePaymentCallback(AppDio& client, QString url, std::chrono::milliseconds deadline = kPaymentCallbackDeadline);

// The outcome for a redirect the main web view cancelled, or nullopt when it is none of the
// three kinds (paymentRedirectKind). A callback that gives no Location is judged by its own URL.
QCoro::Task<std::optional<QString>>
handlePaymentRedirect(AppDio& client, QString url, std::chrono::milliseconds deadline = kPaymentCallbackDeadline);

}  // namespace appshell
