/*
 * Handles the three local notification bridge actions. Each one reads the call's payload, builds a
 * request for the push service in ctx.services and awaits it, then answers {success: true}. A
 * missing required field gives an error reply. Any exception, from the checks or from the service,
 * becomes a failureReply tagged with the action's name. initLocalNotifications also installs a tap
 * handler that turns each tap into a LOCAL_NOTIFICATION_TAPPED event, sent to the page through
 * push_actions::pushEvent.
 */
#include "bridge/notification_actions.h"

#include "bridge/app_bridge.h"
#include "bridge/bridge_reply.h"
#include "bridge/push_actions.h"
#include "common/errors.h"
#include "common/logger.h"
#include "services/push_notif.h"

#include <QPointer>
#include <cmath>
#include <limits>

namespace appshell::notification_actions {

namespace {

const Logger pushLog("PushNotif");

// Gives what optString yields for the key, converted to a QString; an absent value stays nullopt.
std::optional<QString> optText(const Json& payload, std::string_view key)
{
    auto value = optString(payload, key);
    return value ? std::optional<QString>(toQString(*value)) : std::nullopt;
}

// An absent text becomes JSON null, so the key is still present in the event.
Json textOrNull(const std::optional<QString>& text) { return text ? Json(toStd(*text)) : Json(nullptr); }

// The page's tap event for a notification of this bridge's page.
Json tapPayload(const PushNotif::Tap& tap)
{
    // Every key is always set, so the page sees the same shape for each tap; missing tap fields
    // arrive as null.
    Json payload = Json::object();
    payload["id"] = tap.id;
    payload["actionId"] = textOrNull(tap.actionId);
    payload["input"] = textOrNull(tap.input);
    payload["payload"] = textOrNull(tap.payload);
    payload["notificationResponseType"] = "selectedNotificationAction";
    return payload;
}

}  // namespace

QCoro::Task<Json> initLocalNotifications(HandlerContext& ctx, BridgeCall call)
{
    try {
        const Json payload = call.message.payloadOrEmpty();
        const std::optional<QString> defaultIcon = optText(payload, "defaultIcon");
        // An empty icon name counts as missing, as an absent one does.
        if (!defaultIcon || defaultIcon->isEmpty())
            co_return errorReply("Missing \"defaultIcon\" in payload");
        std::optional<NotificationChannel> channel;
        const auto given = payload.find("channel");
        // A channel that is absent or not an object is ignored without error, and the service gets
        // no channel.
        if (given != payload.end() && given->is_object()) {
            const std::optional<QString> id = optText(*given, "id");
            const std::optional<QString> name = optText(*given, "name");
            if (!id || !name)
                co_return errorReply("channel must include id and name");
            // A missing or null importance reaches importanceOf as nullptr.
            const auto importance = given->find("importance");
            channel = NotificationChannel {
                *id, *name, optText(*given, "description"),
                importanceOf(importance == given->end() || importance->is_null() ? nullptr : &*importance)};
        }
        // Taps go to the page of the bridge that initialised last, while that bridge exists.
        QPointer<AppBridge> bridge(&ctx.page);
        // The QPointer becomes null once the AppBridge is destroyed, so later taps are dropped
        // rather than sent to a dead bridge.
        PushNotif::TapHandler onTap = [bridge](const PushNotif::Tap& tap) {
            if (bridge)
                push_actions::pushEvent(*bridge, "LOCAL_NOTIFICATION_TAPPED", tapPayload(tap));
        };
        // The service gets the icon, the optional channel and the handler; success is answered
        // only after its task finishes, and a throw from it lands in the catch below.
        QCoro::Task<> initializing =
            ctx.services.push.initializeLocalNotifications(*defaultIcon, channel, std::move(onTap));
        co_await std::move(initializing);
        co_return Json {{"success", true}};
    } catch (...) {
        co_return failureReply("INIT_LOCAL_NOTIFICATIONS", std::current_exception());
    }
}

QCoro::Task<Json> showLocalNotification(HandlerContext& ctx, BridgeCall call)
{
    try {
        const Json payload = call.message.payloadOrEmpty();
        // The id comes from JSON as a double, so fractions and out-of-range values must be checked
        // before narrowing.
        const std::optional<double> id = optNumber(payload, "id");
        const std::optional<QString> icon = optText(payload, "iconResName");
        if (!id || !icon)
            co_return errorReply("Payload must include id (int) and iconResName");
        // The fraction is dropped; what remains must be an id the desktop can carry.
        const double whole = std::trunc(*id);
        // The negated check also rejects NaN, since every comparison with it is false. For
        // example, 3.9 becomes 3 and -2.5 becomes -2, while 2147483648.0 is above the int32
        // maximum and throws TypeError, which becomes a failure reply.
        if (!(whole >= std::numeric_limits<std::int32_t>::min() && whole <= std::numeric_limits<std::int32_t>::max()))
            throw TypeError("id must be an integer in the 32-bit range, not " + dumpJson(payload.at("id")));
        // Absent optional texts stay nullopt in the request.
        PushNotif::ShowRequest request {
            .id = static_cast<std::int32_t>(whole),
            .title = optText(payload, "title"),
            .body = optText(payload, "body"),
            .channelId = optText(payload, "channelId"),
            .channelName = optText(payload, "channelName"),
            .channelDescription = optText(payload, "channelDescription"),
            .iconResName = *icon,
            .payload = optText(payload, "payload"),
        };
        QCoro::Task<> showing = ctx.services.push.show(std::move(request));
        co_await std::move(showing);
        co_return Json {{"success", true}};
    } catch (...) {
        co_return failureReply("SHOW_LOCAL_NOTIFICATION", std::current_exception());
    }
}

QCoro::Task<Json> requestNotificationPermission(HandlerContext& ctx, BridgeCall call)
{
    try {
        const Json payload = call.message.payloadOrEmpty();
        // Each flag defaults to true when the page leaves it out.
        const bool alert = optBool(payload, "alert").value_or(true);
        const bool badge = optBool(payload, "badge").value_or(true);
        const bool sound = optBool(payload, "sound").value_or(true);
        // A desktop has no system permission to ask for: the answer is none.
        pushLog.info(QStringLiteral("Android POST_NOTIFICATIONS request → granted=null"));
        // The service's status text is passed back to the page unchanged as authorizationStatus.
        QCoro::Task<QString> asking = ctx.services.push.requestPermission(alert, badge, sound);
        const QString status = co_await std::move(asking);
        pushLog.info(QStringLiteral("FirebaseMessaging permission → status=") + status);
        co_return Json {{"success", true}, {"authorizationStatus", toStd(status)}};
    } catch (...) {
        co_return failureReply("REQUEST_NOTIFICATION_PERMISSION", std::current_exception());
    }
}

}  // namespace appshell::notification_actions
