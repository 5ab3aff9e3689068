#include "bridge/link_actions.h"

#include "bridge/bridge_reply.h"
#include "common/errors.h"
#include "services/app_links.h"

namespace appshell::link_actions {

namespace {

// `payload.consume`, false when the payload or the flag is absent.
bool consumeOf(const Json& map)
{
    const auto payload = map.find("payload");
    if (payload == map.end() || payload->is_null())
        return false;
    if (!payload->is_object())
        throw TypeError(typeMismatch(*payload, "Map<String, dynamic>?") + " of 'payload'");
    return optBool(*payload, "consume").value_or(false);
}

Json textOrNull(const std::optional<QString>& text) { return text ? Json(toStd(*text)) : Json(nullptr); }

}  // namespace

QCoro::Task<Json> getAppLink(HandlerContext& ctx, BridgeCall call)
{
    AppLinks& links = ctx.services.appLinks;
    try {
        const bool consume = consumeOf(call.map);
        QCoro::Task<> starting = links.ensureStarted();
        co_await std::move(starting);
        // A link that arrived while the start was under way is the one answered.
        const AppLinks::Link link = consume ? links.take() : links.current();
        co_return Json {{"success", true}, {"url", textOrNull(link.url)}, {"receivedAt", textOrNull(link.receivedAt)}};
    } catch (...) {
        co_return failureReply("GET_APP_LINK", std::current_exception());
    }
}

}  // namespace appshell::link_actions
