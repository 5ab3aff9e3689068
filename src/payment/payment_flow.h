// What the payment screen and its popups decide without a browser: which URLs end the checkout,
// where a gateway page may navigate, how an intent:// link is opened, the calls of the two
// handlers these third-party pages get, and the load state their screens draw.
#pragma once

#include "common/json.h"

#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <map>
#include <optional>

namespace appshell {

// The route name of the payment screen, as the shell's screen stack knows it.
inline constexpr char kPaymentRouteName[] = "qx_payment_webview";

// What OPEN_WEBVIEW asks the shell to show.
struct PaymentScreenRequest {
    QString url;                        // the first page; never empty
    std::optional<QString> title;       // the app bar's title; "Secure Payment" when none
    std::optional<QString> initScript;  // run at document creation in every page of the screen
    // The origins whose URLs may end this checkout (normalised "scheme://host[:port]"); empty:
    // any origin.
    QStringList outcomeOrigins;
};

// OPEN_WEBVIEW's `outcomeOrigins`: at most kMaxOutcomeOrigins http(s) origins (a URL with a path
// counts as its origin), normalised. Throws a FormatError for anything else: a list the shell
// cannot read must not widen the checkout to every origin.
inline constexpr int kMaxOutcomeOrigins = 16;
QStringList readOutcomeOrigins(const Json& value);

// What a URL of a payment layer's main frame means for the checkout. Decided on the parsed URL,
// never on its text: an http(s) URL with a host, of one of `outcomeOrigins` when that list is not
// empty; then its path alone (query and fragment play no part): a segment "order-confirmation"
// (or "order-confirmation.<ext>") or the segments "checkout/failed" end the checkout (outcome); a
// last segment whose name before its extension ends in "payment-callback" is a gateway's
// callback page. Case is ignored.
enum class PaymentUrlKind { none, outcome, callback };
PaymentUrlKind paymentUrlKind(const QUrl& url, const QStringList& outcomeOrigins);

// Where a navigation of a payment layer may go, by the URL's scheme and what asked for it: web
// pages and in-page schemes load; intent:// and every other scheme leave for the desktop only
// from the layer's main frame and on a user's link click (never a script without a click, a
// redirect or a frame), anything else is cancelled.
enum class SchemeVerdict { allow, intent, external, cancel };
SchemeVerdict paymentSchemeVerdict(const QUrl& url, bool mainFrame, bool userLinkClick);

struct IntentUrl {
    QString body;                       // between "intent://" and "#Intent;"
    std::map<QString, QString> params;  // the "key=value" pieces after "#Intent;"
};
IntentUrl parseIntentUrl(const QString& url);

// Hands a URL to an external application; true when it was taken.
using ExternalOpener = std::function<bool(const QUrl& url)>;

// The opener of the payment layers: `open` (the desktop launcher's gate), except that a URL of
// one of the application's own schemes (`appSchemes`) is never handed out: a gateway must not
// reach the app through its own links.
ExternalOpener gatewayOpener(ExternalOpener open, QStringList appSchemes);

// Opens an intent:// URL: the app for its scheme (scheme and body put together with
// urlWithScheme, never as text), else its decoded S.browser_fallback_url, else the store page of
// its package. Never throws: failures and an intent that names nothing to open are logged at
// warning level under "PaymentWebView".
//
// A gateway page is third-party, so what it may have opened is limited: the scheme is a scheme
// name and never one that reaches local files or runs script (file:, javascript:, data:, ...),
// and the fallback is a web page (http or https) only.
void openIntentUrl(const QString& url, const ExternalOpener& open);

// A relayed cross-window message: the first argument of a `__qxWinRelay` call must be an
// object; its `data` (any value, null when absent) and `origin` (text, empty when absent).
// Throws a TypeError for anything else. The `origin` a page writes is read but never delivered:
// the receiver gets the sender's origin as the browser knows it.
struct RelayMessage {
    Json data;
    QString origin;
};
RelayMessage readRelayCall(const Json& args);
// The script that hands a relayed message to the page of the window that is its target.
QString relayDeliveryScript(const Json& data, const QString& origin);

// `AppSDKWebBridge` acts on one call only: a first argument that is an object whose
// `functionName` is "goBack".
bool isGoBackCall(const Json& args);

// The load state the payment screen (or a popup) draws: the loading panel while nothing has
// loaded, the error panel after a main-frame failure, the thin progress line in between.
class PaymentLoadState {
public:
    explicit PaymentLoadState(bool popup) : m_popup(popup) {}

    // A main-frame load of a URL that is not an outcome URL has started.
    void loadStarted();
    void progressChanged(int percent);
    // A main-frame load has finished (a URL that is not a callback page).
    void loadStopped();
    // A main-frame load failed; `cancelled` for the browser's aborted kind (no error panel).
    void mainFrameError(bool cancelled);
    // The error panel's "Try again": start over, the caller reloads.
    void retry();

    bool loaded() const { return m_loaded; }
    bool hasError() const { return m_hasError; }
    double progress() const { return m_progress; }
    bool showsLoadingPanel() const { return !m_hasError && !m_loaded; }
    bool showsProgressLine() const { return m_progress > 0 && m_progress < 1; }

private:
    bool m_popup;
    bool m_loaded = false;
    bool m_hasError = false;
    double m_progress = 0;
};

}  // namespace appshell
