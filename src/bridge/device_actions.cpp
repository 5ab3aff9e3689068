/*
 * Implements the device, application and process bridge actions, each a coroutine that takes the
 * handler context and answers with JSON. Values come either from the context's services (device
 * platform, app variant, review, server URL source, exit hooks) or from native method channels.
 * The channel-backed actions share one pattern: an unavailable channel or a native error is logged
 * and becomes a fallback value or {"success": false} instead of failing the call. getDeviceId
 * throws when no ID is found, and exitApp lets payload type errors fail the call.
 */
#include "bridge/device_actions.h"

#include "bridge/bridge_reply.h"
#include "common/errors.h"
#include "common/logger.h"
#include "platform/device_platform.h"
#include "platform/in_app_review.h"
#include "platform/method_channels.h"
#include "platform/package_info.h"
#include "services/app_variant.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

namespace appshell::device_actions {

namespace {
const Logger bridgeLog("Bridge");
const Logger appLog("App");
const Logger uptimeLog("Uptime");
const Logger deviceLog("Device");
const Logger wakelockLog("Wakelock");
const Logger windowLog("Window");
const Logger networkLog("Network");

// Firmware that has no real UUID reports one of these.
bool isPlaceholderUuid(const QString& text)
{
    return text.compare(QLatin1String("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"), Qt::CaseInsensitive) == 0
           || text == QLatin1String("00000000-0000-0000-0000-000000000000");
}

// Prefers the firmware's product UUID, trimmed, unless it is blank or a placeholder. Otherwise it
// falls back to the deviceId string in the platform's device info. A missing or non-string
// deviceId yields an empty QString rather than nullopt, and getDeviceId treats that as failure
// too.
std::optional<QString> findDeviceId(DevicePlatform& platform)
{
    if (auto uuid = platform.productUuid()) {
        const QString trimmed = uuid->trimmed();
        if (!trimmed.isEmpty() && !isPlaceholderUuid(trimmed))
            return trimmed;
    }
    const Json info = platform.deviceInfo();
    auto it = info.find("deviceId");
    return it != info.end() && it->is_string() ? toQString(it->get<std::string>()) : QString();
}

// One channel query. `wire` labels unexpected failures in the log, `method` is the native method
// name, `fallback` is the answer on any failure or a null answer, and `failure` labels native
// errors.
struct DeviceQuery {
    const char* wire;
    const char* method;
    Json fallback;
    const char* failure;
};

// Picks the log wording by method name, and any method other than the two named is treated as the
// monitor diagonal. Its answer must be a number or null: 23.8 logs Monitor diagonal: 23.8" and 24
// logs 24.0". Any other type throws TypeError, which queryDevice's outer catch turns into the
// fallback.
QString describeDeviceAnswer(const DeviceQuery& query, const Json& answer)
{
    const std::string_view method = query.method;
    if (method == "getAvailableStorageMB")
        return QStringLiteral("Available storage: ") + textForm(answer) + QStringLiteral("MB");
    if (method == "getDisplayCount")
        return QStringLiteral("Display count: ") + textForm(answer);
    if (!answer.is_null() && !answer.is_number())
        throw TypeError(typeMismatch(answer, "double?"));
    const QString inches = answer.is_null() ? QStringLiteral("null") : QString::number(answer.get<double>(), 'f', 1);
    return QStringLiteral("Monitor diagonal: ") + inches + u'"';
}

QCoro::Task<Json> queryDevice(MethodChannels& channels, DeviceQuery query)
{
    try {
        Json answer;
        try {
            // Only these two channel failures are logged under "Device"; anything else reaches the
            // outer catch and is logged under the wire text.
            answer = co_await channels.invoke(kDeviceSecurityChannel, query.method);
        } catch (const ChannelUnavailableError& e) {
            deviceLog.warn(QString::fromStdString(e.what()));
            co_return query.fallback;
        } catch (const NativeChannelError& e) {
            deviceLog.error(QString::fromLatin1(query.failure), e);
            co_return query.fallback;
        }
        deviceLog.info(describeDeviceAnswer(query, answer));
        // A null answer is logged first and then replaced by the fallback, so a null storage
        // answer returns -1.
        co_return answer.is_null() ? query.fallback : answer;
    } catch (...) {
        bridgeLog.error(QString::fromLatin1(query.wire), std::current_exception());
        co_return query.fallback;
    }
}

// Answers {"success": true} only when the channel answers boolean true. An unavailable channel, a
// native error or any other answer gives {"success": false}, each after its log line.
QCoro::Task<Json> setWakelock(MethodChannels& channels, bool enable)
{
    try {
        bool result = false;
        try {
            const Json answer =
                co_await channels.invoke(kWakelockChannel, enable ? "enableWakelock" : "disableWakelock");
            result = answer.is_boolean() && answer.get<bool>();
            const QString shown = QStringLiteral("(result=") + textForm(answer) + u')';
            if (enable)
                wakelockLog.success(QStringLiteral("Wakelock enabled ") + shown);
            else
                wakelockLog.info(QStringLiteral("Wakelock disabled ") + shown);
        } catch (const ChannelUnavailableError& e) {
            wakelockLog.warn(QString::fromStdString(e.what()));
        } catch (const NativeChannelError& e) {
            wakelockLog.error(
                enable ? QStringLiteral("Failed to enable wakelock") : QStringLiteral("Failed to disable wakelock"), e);
        }
        co_return Json {{"success", result}};
    } catch (...) {
        // Reached only by failures outside the two channel errors, such as ones raised while
        // building the log text.
        co_return failureReply(enable ? "ENABLE_WAKELOCK" : "DISABLE_WAKELOCK", std::current_exception());
    }
}

// Whole number of a JSON number, fraction dropped, kept inside the 64-bit range.
qint64 wholeNumber(double value)
{
    // Values at or beyond ±9.2e18 saturate before the cast, because converting an out-of-range
    // double to an integer is undefined. For example, 1e19 gives the maximum and -3.7 gives -3.
    if (value >= 9.2e18)
        return std::numeric_limits<qint64>::max();
    if (value <= -9.2e18)
        return std::numeric_limits<qint64>::min();
    return qint64(std::trunc(value));
}
}  // namespace

QCoro::Task<Json> getDeviceId(HandlerContext& ctx, BridgeCall)
{
    DevicePlatform& platform = ctx.services.device;
    std::optional<QString> id;
    try {
        // Any exception from the platform is swallowed and treated like a missing ID, so the
        // caller sees a single StateError naming the platform.
        id = findDeviceId(platform);
    } catch (...) {
        id.reset();
    }
    if (!id || id->isEmpty())
        throw StateError("Failed to retrieve device ID on " + toStd(platform.name()));
    // Lower-cased so that the same UUID, reported in either case, yields one ID.
    co_return toStd(id->toLower());
}

QCoro::Task<Json> getDeviceInfo(HandlerContext& ctx, BridgeCall)
{
    DevicePlatform& platform = ctx.services.device;
    Json info = platform.deviceInfo();
    const std::string platformName = toStd(platform.name());
    // Overwrites any "platform" key that the platform's own info already has.
    info["platform"] = platformName;
    try {
        // The strict round trip refuses what the page could not read (invalid UTF-8).
        co_return Json::parse(info.dump());
    } catch (const std::exception& e) {
        appLog.error(QStringLiteral("Failed to encode device info: ") + QString::fromStdString(e.what()));
        co_return Json {{"platform", platformName}};
    }
}

QCoro::Task<Json> getVersion(HandlerContext&, BridgeCall) { co_return toStd(packageInfo().version); }

QCoro::Task<Json> getBuildNumber(HandlerContext&, BridgeCall) { co_return toStd(packageInfo().buildNumber); }

QCoro::Task<Json> getDeviceType(HandlerContext&, BridgeCall) { co_return Json(std::string("desktop")); }

QCoro::Task<Json> getFixedProjectId(HandlerContext& ctx, BridgeCall)
{
    const auto id = ctx.services.variant.fixedProjectId();
    // An unset fixed project ID answers JSON null, not an empty string.
    co_return id ? Json(toStd(*id)) : Json(nullptr);
}

QCoro::Task<Json> getLocalServerUrl(HandlerContext& ctx, BridgeCall)
{
    const LocalServerUrlSource& source = ctx.services.localServerUrl;
    // An empty source, or one that answers nullopt before the server listens, gives JSON null.
    const auto url = source ? source() : std::nullopt;
    co_return url ? Json(toStd(*url)) : Json(nullptr);
}

QCoro::Task<Json> getSystemUptime(HandlerContext& ctx, BridgeCall)
{
    try {
        co_return ctx.services.device.uptimeMs();
    } catch (...) {
        uptimeLog.error(QStringLiteral("getSystemUptime"), std::current_exception());
        // A failure is logged and answers 0, which the page cannot tell apart from a real zero.
        co_return 0;
    }
}

QCoro::Task<Json> getAvailableStorageMB(HandlerContext& ctx, BridgeCall)
{
    // A failed or null query answers -1.
    return queryDevice(ctx.services.channels,
                       {"GET_AVAILABLE_STORAGE_MB", "getAvailableStorageMB", -1, "Failed to get available storage"});
}

QCoro::Task<Json> getDisplayCount(HandlerContext& ctx, BridgeCall)
{
    // A failed or null query answers one display.
    return queryDevice(ctx.services.channels,
                       {"GET_DISPLAY_COUNT", "getDisplayCount", 1, "Failed to get display count"});
}

QCoro::Task<Json> getMonitorDiagonalInches(HandlerContext& ctx, BridgeCall)
{
    // The fallback is the double -1.0, matching the numeric answer expected from the channel.
    return queryDevice(ctx.services.channels,
                       {"GET_MONITOR_DIAGONAL_INCHES", "getMonitorDiagonalInches", -1.0, "Failed to get monitor size"});
}

QCoro::Task<Json> enableWakelock(HandlerContext& ctx, BridgeCall) { return setWakelock(ctx.services.channels, true); }

QCoro::Task<Json> disableWakelock(HandlerContext& ctx, BridgeCall) { return setWakelock(ctx.services.channels, false); }

QCoro::Task<Json> getNetworkAddresses(HandlerContext& ctx, BridgeCall)
{
    try {
        Json list = Json::array();
        for (const InterfaceAddress& entry : ctx.services.device.interfaceAddresses()) {
            QHostAddress address = entry.address;
            if (address.isLoopback() || address.isLinkLocal())
                continue;
            const auto protocol = address.protocol();
            if (protocol != QAbstractSocket::IPv4Protocol && protocol != QAbstractSocket::IPv6Protocol)
                continue;
            address.setScopeId(QString());
            list.push_back(Json {
                {"interface", toStd(entry.interfaceName)},
                {"address", toStd(address.toString())},
                {"type", protocol == QAbstractSocket::IPv4Protocol ? "IPv4" : "IPv6"},
            });
        }
        co_return list;
    } catch (...) {
        networkLog.error(QStringLiteral("getNetworkAddresses"), std::current_exception());
        // A failure drops every entry gathered so far and answers an empty list.
        co_return Json::array();
    }
}

QCoro::Task<Json> requestInAppReview(HandlerContext& ctx, BridgeCall)
{
    try {
        InAppReview& review = ctx.services.review;
        // When review is unavailable, the answer is success false and available false with no
        // error. Any exception, even one from isAvailable itself, answers available true together
        // with the error text.
        const bool available = co_await review.isAvailable();
        bridgeLog.info(QStringLiteral("[Review] isAvailable=")
                       + (available ? QStringLiteral("true") : QStringLiteral("false")));
        if (!available)
            co_return Json {{"success", false}, {"available", false}};
        co_await review.requestReview();
        bridgeLog.info(QStringLiteral("[Review] Review dialog requested successfully"));
        co_return Json {{"success", true}, {"available", true}};
    } catch (...) {
        const std::string text = errorText(std::current_exception());
        bridgeLog.error(QStringLiteral("[Review] requestReview error"), toQString(text));
        co_return Json {{"success", false}, {"available", true}, {"error", text}};
    }
}

QCoro::Task<Json> getAppSupportDir(HandlerContext& ctx, BridgeCall)
{
    try {
        co_return Json {{"success", true}, {"path", toStd(ctx.services.appSupportDir)}};
    } catch (...) {
        co_return failureReply("GET_APP_SUPPORT_DIR", std::current_exception());
    }
}

QCoro::Task<Json> exitApp(HandlerContext& ctx, BridgeCall call)
{
    // Wrong payload types are not caught: the call itself fails and nothing is scheduled.
    const Json payload = call.message.payloadOrEmpty();
    // Missing keys default to 0 and fractions are dropped, so delayMs 1500.9 becomes 1500. The
    // reply echoes the unclamped value: 90000 still answers delayMs 90000 though the wait is
    // capped at 60 s, and a negative delay waits 0.
    const qint64 delayMs = wholeNumber(optNumber(payload, "delayMs").value_or(0));
    const qint64 code = wholeNumber(optNumber(payload, "code").value_or(0));
    const QString reason = toQString(optString(payload, "reason").value_or(std::string()));
    const std::chrono::milliseconds delay(std::clamp<qint64>(delayMs, 0, 60'000));

    // The scheduled step keeps its own copy of `end`: it runs after this call has answered, when
    // nothing guarantees that the context is still there.
    const ProcessExit& exit = ctx.services.processExit;
    exit.schedule(delay, [end = exit.end, code, delayMs, reason] {
        bridgeLog.info(QStringLiteral("EXIT_APP: terminating process (code=%1, delayMs=%2, reason=%3)")
                           .arg(code)
                           .arg(delayMs)
                           .arg(reason));
        // The code is clamped into int range only here; the reply and the log show the full 64-bit
        // value.
        end(int(std::clamp<qint64>(code, INT_MIN, INT_MAX)));
    });
    // This answer is produced straight away, while the exit runs later through the scheduled step.
    co_return Json {{"success", true}, {"delayMs", delayMs}, {"code", code}};
}

QCoro::Task<Json> setFullscreen(HandlerContext& ctx, BridgeCall call)
{
    try {
        const auto payload = call.message.payloadObject();
        // A missing payload or a missing enabled key asks for fullscreen off. A non-object payload
        // throws TypeError, which is answered through failureReply.
        const bool enabled = payload ? optBool(*payload, "enabled").value_or(false) : false;
        bool result = false;
        try {
            const Json answer = co_await ctx.services.channels.invoke(kWindowChannel, "setFullscreen", enabled);
            // success mirrors the window channel's boolean answer; any non-boolean answer counts
            // as false.
            result = answer.is_boolean() && answer.get<bool>();
            windowLog.info(QStringLiteral("setFullscreen(")
                           + (enabled ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(") → ")
                           + textForm(answer));
        } catch (const ChannelUnavailableError& e) {
            windowLog.warn(QString::fromStdString(e.what()));
        } catch (const NativeChannelError& e) {
            windowLog.error(QStringLiteral("Failed to set fullscreen"), e);
        }
        co_return Json {{"success", result}};
    } catch (...) {
        co_return failureReply("SET_FULLSCREEN", std::current_exception());
    }
}

}  // namespace appshell::device_actions
