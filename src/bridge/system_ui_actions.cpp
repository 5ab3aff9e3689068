/*
 * Maps page bridge calls onto the context's system UI service, URL launcher and browser opener.
 * Each action reads its payload and converts payload text into the service's enums through small
 * lookup functions: unknown or absent text falls back to a default (edgeToEdge, medium,
 * externalApplication), or is dropped in the case of orientations. Every coroutine handler catches
 * any exception and answers with failureReply, except GET_SAFE_AREA_INSETS, which logs the error
 * and answers zero insets. passNavColor is a plain function that runs outside these handlers and
 * only forwards navColor to the page's callback.
 */
#include "bridge/system_ui_actions.h"

#include "bridge/app_bridge.h"
#include "bridge/bridge_reply.h"
#include "common/errors.h"
#include "common/logger.h"
#include "platform/system_ui.h"
#include "platform/url_launcher.h"

#include <cmath>

namespace appshell::system_ui_actions {

namespace {
const Logger bridgeLog("Bridge");

Json success() { return Json {{"success", true}}; }

// Turns the texts exactly as the page sent them into a JSON array for textForm, so the log line
// shows every given text, including the ones the lookups drop.
Json givenList(const std::vector<std::string>& items)
{
    Json list = Json::array();
    for (const auto& item : items)
        list.push_back(item);
    return list;
}

// Exact, case-sensitive matches only; any other text gives nullopt, and the caller then skips that
// entry.
std::optional<SystemUi::Orientation> orientationOf(std::string_view text)
{
    using O = SystemUi::Orientation;
    if (text == "portraitUp")
        return O::portraitUp;
    if (text == "portraitDown")
        return O::portraitDown;
    if (text == "landscapeLeft")
        return O::landscapeLeft;
    if (text == "landscapeRight")
        return O::landscapeRight;
    return std::nullopt;
}

// An absent optional compares unequal to every literal, so a missing mode ends up as edgeToEdge,
// just like an unknown one.
SystemUi::Mode modeOf(const std::optional<std::string>& text)
{
    using M = SystemUi::Mode;
    if (text == "immersive")
        return M::immersive;
    if (text == "immersiveSticky")
        return M::immersiveSticky;
    if (text == "leanBack")
        return M::leanBack;
    if (text == "manual")
        return M::manual;
    return M::edgeToEdge;
}

// An absent or unrecognised type falls through to medium.
SystemUi::Haptic hapticOf(const std::optional<std::string>& text)
{
    using H = SystemUi::Haptic;
    if (text == "light")
        return H::light;
    if (text == "heavy")
        return H::heavy;
    if (text == "selection")
        return H::selection;
    if (text == "vibrate")
        return H::vibrate;
    return H::medium;
}

// An absent or unknown mode becomes externalApplication, which is the one mode that tries the
// browser opener before the launcher.
UrlLauncher::Mode launchModeOf(const std::optional<std::string>& text)
{
    using M = UrlLauncher::Mode;
    if (text == "inAppBrowserView")
        return M::inAppBrowserView;
    if (text == "inAppWebView")
        return M::inAppWebView;
    if (text == "platformDefault")
        return M::platformDefault;
    return M::externalApplication;
}
}  // namespace

// The callback is called only when it is set, and it then receives nullopt when no payload object
// or no navColor was found.
void passNavColor(HandlerContext& ctx, const Json& call)
{
    const AppBridge& bridge = ctx.page;
    std::optional<std::string> navColor;
    if (auto payload = optObject(call, "payload"))
        navColor = optString(*payload, "navColor");
    if (bridge.callbacks().onNavColor)
        bridge.callbacks().onNavColor(std::move(navColor));
}

QCoro::Task<Json> setPreferredOrientations(HandlerContext& ctx, BridgeCall call)
{
    try {
        // Unknown names are skipped, so ["portraitUp","sideways"] becomes [portraitUp], and a list
        // with none known is passed on empty.
        const auto given = stringList(call.message.payloadOrEmpty(), "orientations");
        QList<SystemUi::Orientation> orientations;
        for (const auto& text : given)
            if (auto o = orientationOf(text))
                orientations.push_back(*o);
        ctx.services.systemUi.setPreferredOrientations(orientations);
        bridgeLog.info(QStringLiteral("SET_PREFERRED_ORIENTATIONS: ") + textForm(givenList(given)));
        co_return success();
    } catch (...) {
        co_return failureReply("SET_PREFERRED_ORIENTATIONS", std::current_exception());
    }
}

QCoro::Task<Json> setSystemUiMode(HandlerContext& ctx, BridgeCall call)
{
    try {
        const Json payload = call.message.payloadOrEmpty();
        const auto modeText = optString(payload, "mode");
        const auto given = stringList(payload, "overlays");
        const SystemUi::Mode mode = modeOf(modeText);
        // In manual mode only the overlays count and setMode is never called; entries other than
        // "top" and "bottom" are ignored, so ["left"] throws.
        if (mode == SystemUi::Mode::manual) {
            QList<SystemUi::Overlay> overlays;
            for (const auto& text : given) {
                if (text == "top")
                    overlays.push_back(SystemUi::Overlay::top);
                else if (text == "bottom")
                    overlays.push_back(SystemUi::Overlay::bottom);
            }
            if (overlays.isEmpty())
                throw AppError("manual mode needs at least one of the overlays \"top\" and \"bottom\"");
            ctx.services.systemUi.setEnabledOverlays(overlays);
        } else {
            // Every other mode ignores the overlays list.
            ctx.services.systemUi.setMode(mode);
        }
        bridgeLog.info(QStringLiteral("SET_SYSTEM_UI_MODE: mode=")
                       + (modeText ? toQString(*modeText) : QStringLiteral("null")) + QStringLiteral(", overlays=")
                       + textForm(givenList(given)));
        co_return success();
    } catch (...) {
        co_return failureReply("SET_SYSTEM_UI_MODE", std::current_exception());
    }
}

QCoro::Task<Json> setSystemUiOverlayStyle(HandlerContext& ctx, BridgeCall call)
{
    try {
        // Only the exact text "dark" selects dark; an absent brightness or any other text gives
        // light.
        const std::string brightness = optString(call.message.payloadOrEmpty(), "brightness").value_or("light");
        ctx.services.systemUi.setOverlayStyle(brightness == "dark" ? SystemUi::OverlayStyle::dark
                                                                   : SystemUi::OverlayStyle::light);
        bridgeLog.info(QStringLiteral("SET_SYSTEM_UI_OVERLAY_STYLE: brightness=") + toQString(brightness));
        co_return success();
    } catch (...) {
        co_return failureReply("SET_SYSTEM_UI_OVERLAY_STYLE", std::current_exception());
    }
}

QCoro::Task<Json> getSafeAreaInsets(HandlerContext& ctx, BridgeCall)
{
    try {
        const SystemUi::Insets insets = ctx.services.systemUi.safeAreaInsets();
        const double ratio = insets.devicePixelRatio;
        // Guards the divisions below against zero, negative or NaN ratios; for example, a top
        // inset of 96 at ratio 2 becomes 48.
        if (!std::isfinite(ratio) || ratio <= 0)
            throw StateError("invalid device pixel ratio " + std::to_string(ratio));
        co_return Json {
            {"top", insets.top / ratio},
            {"bottom", insets.bottom / ratio},
            {"left", insets.left / ratio},
            {"right", insets.right / ratio},
        };
    } catch (...) {
        bridgeLog.error(QStringLiteral("GET_SAFE_AREA_INSETS"), std::current_exception());
        // The error is logged but not returned: the page always gets four numbers.
        co_return Json {{"top", 0.0}, {"bottom", 0.0}, {"left", 0.0}, {"right", 0.0}};
    }
}

QCoro::Task<Json> hapticFeedback(HandlerContext& ctx, BridgeCall call)
{
    try {
        ctx.services.systemUi.haptic(hapticOf(optString(call.message.payloadOrEmpty(), "type")));
        co_return success();
    } catch (...) {
        co_return failureReply("HAPTIC_FEEDBACK", std::current_exception());
    }
}

QCoro::Task<Json> launchUrl(HandlerContext& ctx, BridgeCall call)
{
    try {
        const Json payload = call.message.payloadOrEmpty();
        // An absent url and an empty one both get errorReply rather than a thrown error.
        const std::string text = optString(payload, "url").value_or(std::string());
        if (text.empty())
            co_return errorReply("Missing \"url\" in payload");
        // Strict parsing makes a malformed URL invalid instead of letting Qt repair it.
        const QUrl url(toQString(text), QUrl::StrictMode);
        if (!url.isValid())
            throw FormatError("Invalid URL: " + text);
        const QString scheme = url.scheme().toLower();
        // The desktop opens whatever it has a handler for (file:, smb:, javascript:, ...): only
        // the web, mail, phone and the application's own links go out.
        static const QStringList kOpenSchemes {QStringLiteral("http"), QStringLiteral("https"),
                                               QStringLiteral("mailto"), QStringLiteral("tel")};
        // The scheme is lowercased above, so "HTTPS" matches too; the context's app schemes pass
        // this first gate alongside the four fixed ones.
        if (!kOpenSchemes.contains(scheme) && !ctx.services.appUrlSchemes.contains(scheme))
            throw AppError("URL scheme '" + toStd(scheme)
                           + "' is not allowed; LAUNCH_URL opens http, https, mailto and tel URLs");
        // The launcher's gate decides for the app-link opener too: one list for every way out.
        const std::optional<QUrl> admitted = ctx.services.urlLauncher.admit(url);
        // The browser opener receives the admitted URL, while the launcher below is handed the
        // original url.
        if (!admitted)
            throw AppError("URL scheme '" + toStd(scheme) + "' is not allowed");
        const UrlLauncher::Mode mode = launchModeOf(optString(payload, "mode"));

        if (mode == UrlLauncher::Mode::externalApplication) {
            const BrowserOpener& opener = ctx.services.browserOpener;
            // The opener is used only when both callbacks are set and it reports it can open;
            // otherwise the call falls through to the launcher.
            if (opener.canOpenInBrowser && opener.openInBrowser && opener.canOpenInBrowser()) {
                const bool opened = co_await opener.openInBrowser(*admitted);
                co_return Json {{"success", opened}};
            }
        }
        const bool inApp = mode == UrlLauncher::Mode::inAppWebView || mode == UrlLauncher::Mode::inAppBrowserView;
        // An app scheme may pass the gates above, but the in-app modes still need http or https.
        if (inApp && scheme != QLatin1String("http") && scheme != QLatin1String("https"))
            throw AppError("To use an in-app web view, you must provide an http(s) URL.");
        // The launcher's boolean result becomes the reply's success.
        co_return Json {{"success", ctx.services.urlLauncher.launch(url, mode)}};
    } catch (...) {
        co_return failureReply("LAUNCH_URL", std::current_exception());
    }
}

}  // namespace appshell::system_ui_actions
