#include "bridge/payment_actions.h"

#include "bridge/app_bridge.h"
#include "bridge/bridge_reply.h"
#include "common/errors.h"

namespace appshell::payment_actions {

namespace {
// A member that is not a text counts as absent: the screen opens without it (a `url` that is
// not a text is a missing url).
std::optional<QString> textMember(const Json& payload, const char* key)
{
    const auto it = payload.find(key);
    if (it == payload.end() || !it->is_string())
        return std::nullopt;
    return toQString(it->get<std::string>());
}
}  // namespace

QCoro::Task<Json> openWebView(HandlerContext& ctx, BridgeCall call)
{
    const auto payloadIt = call.map.find("payload");
    const Json payload = payloadIt != call.map.end() && payloadIt->is_object() ? *payloadIt : Json::object();
    PaymentScreenRequest request;
    request.url = textMember(payload, "url").value_or(QString());
    request.title = textMember(payload, "title");
    request.initScript = textMember(payload, "initScript");
    if (request.url.isEmpty())
        co_return failureReply("OPEN_WEBVIEW", std::make_exception_ptr(AppError("Missing url")));
    try {
        const auto origins = payload.find("outcomeOrigins");
        request.outcomeOrigins = readOutcomeOrigins(origins != payload.end() ? *origins : Json());
    } catch (...) {
        co_return failureReply("OPEN_WEBVIEW", std::current_exception());
    }
    const auto& open = ctx.page.callbacks().openPaymentScreen;
    std::optional<QCoro::Task<std::optional<QString>>> screen = open ? open(std::move(request)) : std::nullopt;
    if (!screen)
        co_return failureReply("OPEN_WEBVIEW", std::make_exception_ptr(StateError("Shell not mounted")));
    // Named before it is awaited (a temporary inside co_await may be destroyed twice by GCC 12).
    QCoro::Task<std::optional<QString>> closed = std::move(*screen);
    const std::optional<QString> outcome = co_await std::move(closed);
    co_return Json {{"success", true}, {"outcome", outcome ? Json(toStd(*outcome)) : Json(nullptr)}};
}

}  // namespace appshell::payment_actions
