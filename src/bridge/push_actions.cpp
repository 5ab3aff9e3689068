/*
 * Implements the push messaging bridge actions, plus pushEvent, which sends unrequested events
 * into a page. The handlers read the payload, call the PushNotif service in ctx.services, and turn
 * exceptions into a failureReply carrying the action's name. pushEvent wraps the action and
 * payload into a message and starts deliver detached. deliver holds the bridge through a QPointer,
 * so a bridge destroyed before delivery is skipped. startFcmListeners connects the service's
 * message signals to pushEvent only once per bridge, guarded by the bridge's fcmListenersStarted
 * flag.
 */
#include "bridge/push_actions.h"

#include "bridge/app_bridge.h"
#include "bridge/bridge_reply.h"
#include "common/errors.h"
#include "common/logger.h"
#include "diagnostics/task.h"
#include "services/push_notif.h"

#include <QPointer>
#include <array>

namespace appshell::push_actions {

namespace {

const Logger pushLog("PushNotif");
const Logger bridgeLog("Bridge");

// The app options the page may pass, every one a text.
constexpr std::array<const char*, 13> kOptionKeys {
    "apiKey",        "appId",         "messagingSenderId", "projectId",         "databaseURL",
    "storageBucket", "measurementId", "trackingId",        "deepLinkURLScheme", "androidClientId",
    "iosClientId",   "iosBundleId",   "appGroupId"};

// Runs detached, with nobody awaiting it, so a delivery failure is logged here and not rethrown.
QCoro::Task<> deliver(QPointer<AppBridge> bridge, Json message)
{
    if (!bridge)
        co_return;
    // The action is read before the message is moved into pushToPage, so the warning can still
    // name it.
    const std::string action = message.value("action", std::string());
    try {
        co_await bridge->pushToPage(std::move(message));
    } catch (...) {
        bridgeLog.warn(toQString(action) + QStringLiteral(": ") + errorTextQ(std::current_exception()));
    }
}

// Shared body of SUBSCRIBE_TO_TOPIC and UNSUBSCRIBE_FROM_TOPIC. The topic is trimmed first, so a
// topic of only spaces counts as missing and the service is never called.
QCoro::Task<Json> changeTopic(HandlerContext& ctx, BridgeCall call, bool subscribe)
{
    const char* action = subscribe ? "SUBSCRIBE_TO_TOPIC" : "UNSUBSCRIBE_FROM_TOPIC";
    try {
        const QString topic =
            toQString(optString(call.message.payloadOrEmpty(), "topic").value_or(std::string())).trimmed();
        if (topic.isEmpty())
            co_return errorReply("Missing \"topic\" in payload");
        PushNotif& push = ctx.services.push;
        QCoro::Task<> changing = subscribe ? push.subscribeToTopic(topic) : push.unsubscribeFromTopic(topic);
        co_await std::move(changing);
        co_return Json {{"success", true}, {"topic", toStd(topic)}};
    } catch (...) {
        co_return failureReply(action, std::current_exception());
    }
}

}  // namespace

// The caller never waits: signal handlers and tap handlers return at once, and delivery proceeds
// on its own.
void pushEvent(AppBridge& bridge, std::string action, Json payload)
{
    Json message = Json::object();
    message["action"] = std::move(action);
    message["payload"] = std::move(payload);
    startDetached(deliver(QPointer<AppBridge>(&bridge), std::move(message)));
}

QCoro::Task<Json> initFirebaseApp(HandlerContext& ctx, BridgeCall call)
{
    try {
        const Json payload = call.message.payloadOrEmpty();
        Json options = Json::object();
        // Only the listed keys are copied, each only when optString yields a value; every other
        // payload member is dropped.
        for (const char* key : kOptionKeys)
            if (auto value = optString(payload, key))
                options[key] = *value;
        // If any of the four required keys is missing, the call answers an error reply before the
        // service is touched.
        for (const char* required : {"apiKey", "appId", "messagingSenderId", "projectId"})
            if (!options.contains(required))
                co_return errorReply("Payload must include apiKey, appId, messagingSenderId, projectId");

        PushNotif& push = ctx.services.push;
        PushNotif::PushApp app;
        // When an app already exists, the default app is reused, the new options are ignored, and
        // no registration renewal is started.
        if (!push.apps().empty()) {
            app = push.defaultApp();
            pushLog.info(QStringLiteral("Firebase already initialized — reusing default app (name=") + app.name
                         + QStringLiteral(", projectId=") + app.projectId() + QStringLiteral(")"));
        } else {
            bool duplicate = false;
            try {
                QCoro::Task<PushNotif::PushApp> initializing = push.initializeApp(std::move(options));
                app = co_await std::move(initializing);
                pushLog.info(QStringLiteral("Firebase initialized (name=") + app.name + QStringLiteral(", projectId=")
                             + app.projectId() + QStringLiteral(")"));
            } catch (const PushServiceError& e) {
                // Only the duplicate-app code is absorbed; every other service error reaches the
                // outer catch and becomes a failure reply.
                if (e.code() != "duplicate-app")
                    throw;
                duplicate = true;
            }
            // After a duplicate-app error the default app is reused, and, as on the
            // already-initialised path, no renewal is started.
            if (duplicate) {
                app = push.defaultApp();
                pushLog.info(QStringLiteral("Firebase duplicate-app — reusing default (name=") + app.name
                             + QStringLiteral(")"));
            } else {
                // A registration of an earlier run is renewed at once, so that messages arrive
                // without waiting for the page to ask for the token.
                startDetached(push.resumeRegistration());
            }
        }
        // The reply names whichever app the path above chose.
        co_return Json {{"success", true}, {"name", toStd(app.name)}};
    } catch (...) {
        co_return failureReply("INIT_FIREBASE_APP", std::current_exception());
    }
}

QCoro::Task<Json> startFcmListeners(HandlerContext& ctx, BridgeCall)
{
    AppBridge& bridge = ctx.page;
    // A repeat call answers alreadyStarted without connecting again, so the page never receives
    // the same message twice.
    if (bridge.fcmListenersStarted)
        co_return Json {{"success", true}, {"alreadyStarted", true}};
    try {
        QObject* listeners = bridge.listenerContext();
        // A missing listener context throws before the flag is set, so a later call can still try
        // again.
        if (!listeners)
            throw StateError("The web view is gone");
        // The flag is set before the connections are made, marking this bridge as started.
        bridge.fcmListenersStarted = true;
        PushNotif& push = ctx.services.push;
        // The connections end when the bridge's page goes (retire), and never before: a page
        // that came after it has listeners of its own and must not get every message twice.
        QObject::connect(&push, &PushNotif::foregroundMessage, listeners,
                         [b = &bridge](const Json& message) { pushEvent(*b, "FCM_FOREGROUND_MESSAGE", message); });
        QObject::connect(&push, &PushNotif::messageOpenedApp, listeners,
                         [b = &bridge](const Json& message) { pushEvent(*b, "FCM_MESSAGE_OPENED_APP", message); });
        co_return Json {{"success", true}};
    } catch (...) {
        co_return failureReply("START_FCM_LISTENERS", std::current_exception());
    }
}

QCoro::Task<Json> subscribeToTopic(HandlerContext& ctx, BridgeCall call)
{
    // Both topic actions share changeTopic; the flag selects subscribe or unsubscribe.
    return changeTopic(ctx, std::move(call), true);
}

QCoro::Task<Json> unsubscribeFromTopic(HandlerContext& ctx, BridgeCall call)
{
    return changeTopic(ctx, std::move(call), false);
}

QCoro::Task<Json> getFcmToken(HandlerContext& ctx, BridgeCall)
{
    try {
        QCoro::Task<std::optional<QString>> getting = ctx.services.push.getToken();
        const std::optional<QString> token = co_await std::move(getting);
        // An absent token is answered as null, not as a failure.
        co_return Json {{"success", true}, {"token", token ? Json(toStd(*token)) : Json(nullptr)}};
    } catch (...) {
        co_return failureReply("GET_FCM_TOKEN", std::current_exception());
    }
}

QCoro::Task<Json> getInitialFcmMessage(HandlerContext& ctx, BridgeCall)
{
    try {
        QCoro::Task<std::optional<Json>> getting = ctx.services.push.initialMessage();
        std::optional<Json> message = co_await std::move(getting);
        // With no initial message, the reply carries null.
        co_return Json {{"success", true}, {"message", message ? std::move(*message) : Json(nullptr)}};
    } catch (...) {
        co_return failureReply("GET_INITIAL_FCM_MESSAGE", std::current_exception());
    }
}

}  // namespace appshell::push_actions
