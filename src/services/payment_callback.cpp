#include "services/payment_callback.h"

#include "common/logger.h"
#include "common/url_text.h"
#include "payment/payment_redirect.h"
#include "services/app_dio.h"

namespace appshell {

namespace {
const Logger kShell("AppShell");
}  // namespace

QCoro::Task<std::optional<QString>> finalizePaymentCallback(AppDio& client, QString url,
                                                            std::chrono::milliseconds deadline)
{
    try {
        // Any status is an answer: only the Location matters, and a gateway may use 200 or 4xx
        // for a callback it has already processed.
        HttpRequest request {
            .url = QUrl(url),
            .acceptStatus = HttpRequest::anyStatus,
            .redirects = Redirects::dontFollow,
            .maxBodyBytes = kPaymentCallbackMaxBody,
            .deadline = deadline,
        };
        const HttpResponse response = co_await client.request(std::move(request));
        const std::optional<QString> location = response.header(u"location");
        // The Location's query carries the order and may carry the gateway's tokens.
        kShell.info(QStringLiteral("Payment callback finalized natively (status=") + QString::number(response.status)
                    + QStringLiteral(", location=") + (location ? urlForLog(*location) : QStringLiteral("null"))
                    + QStringLiteral(")"));
        co_return location;
    } catch (const std::exception& e) {
        // The client's failure texts name the URL through urlForLog already.
        kShell.error(QStringLiteral("Payment callback finalize failed (order will reconcile server-side)"), e);
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<QString>> handlePaymentRedirect(AppDio& client, QString url,
                                                          std::chrono::milliseconds deadline)
{
    const std::optional<PaymentRedirectKind> kind = paymentRedirectKind(url);
    if (!kind)
        co_return std::nullopt;
    switch (*kind) {
    case PaymentRedirectKind::callback: {
        const std::optional<QString> location = co_await finalizePaymentCallback(client, url, deadline);
        co_return buildPaymentOutcome(location.value_or(url));
    }
    case PaymentRedirectKind::confirmation: co_return buildPaymentOutcome(url);
    case PaymentRedirectKind::failed: co_return QStringLiteral("qx_pay_status=failed");
    }
    co_return std::nullopt;
}

}  // namespace appshell
