#include "payment/payment_flow.h"

#include "common/errors.h"
#include "common/logger.h"
#include "common/url_text.h"

#include <QStringList>
#include <QUrlQuery>

namespace appshell {

namespace {
const Logger kLog("PaymentWebView");

const QLatin1String kIntentMarker("#Intent;");
// The number of characters skipped at the start of the URL before the body begins.
constexpr int kIntentPrefixLength = 9;  // "intent://"

// Schemes an intent may not open in another program: they reach local files, run script or
// stand for a page of the browser itself.
bool isRefusedAppScheme(const QString& scheme)
{
    static const QStringList kRefused = {
        QStringLiteral("file"),  QStringLiteral("javascript"), QStringLiteral("data"),   QStringLiteral("blob"),
        QStringLiteral("about"), QStringLiteral("filesystem"), QStringLiteral("intent"),
    };
    // Compared in lower case, so "JavaScript" is refused as well.
    return kRefused.contains(scheme.toLower());
}

bool isWebScheme(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

QString paramOf(const IntentUrl& intent, const QString& key)
{
    const auto it = intent.params.find(key);
    return it == intent.params.end() ? QString() : it->second;
}
}  // namespace

QStringList readOutcomeOrigins(const Json& value)
{
    // Null means the field was not given: an empty list, which places no restriction on origin.
    if (value.is_null())
        return {};
    if (!value.is_array() || value.size() > size_t(kMaxOutcomeOrigins))
        throw FormatError("outcomeOrigins must be a list of at most " + std::to_string(kMaxOutcomeOrigins)
                          + " http(s) origins");
    QStringList out;
    for (const Json& item : value) {
        // An item that is not a string becomes empty text, which then fails the checks below with
        // the same error.
        const QString text = item.is_string() ? toQString(item.get<std::string>()) : QString();
        const QUrl url(text, QUrl::StrictMode);
        const QString origin = originOf(text);
        if (text.size() > 2048 || !isWebScheme(url) || origin.isEmpty())
            throw FormatError("outcomeOrigins must be a list of at most " + std::to_string(kMaxOutcomeOrigins)
                              + " http(s) origins");
        if (!out.contains(origin))
            out << origin;
    }
    return out;
}

PaymentUrlKind paymentUrlKind(const QUrl& url, const QStringList& outcomeOrigins)
{
    if (!url.isValid() || !isWebScheme(url) || url.host().isEmpty())
        return PaymentUrlKind::none;
    if (!outcomeOrigins.isEmpty() && !isOwnOrigin(url.toString(QUrl::FullyEncoded), outcomeOrigins))
        return PaymentUrlKind::none;
    const QStringList segments = url.path(QUrl::FullyDecoded).toLower().split(u'/', Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < segments.size(); ++i) {
        const QString& segment = segments[i];
        if (segment == QLatin1String("order-confirmation") || segment.startsWith(QLatin1String("order-confirmation.")))
            return PaymentUrlKind::outcome;
        if (segment == QLatin1String("checkout") && i + 1 < segments.size()
            && segments[i + 1] == QLatin1String("failed"))
            return PaymentUrlKind::outcome;
    }
    // section takes the text before the first dot, e.g. "/pay/bank-payment-callback.php" gives
    // "bank-payment-callback", a callback. Outcome checks run first, so they win over this one.
    if (!segments.isEmpty() && segments.last().section(u'.', 0, 0).endsWith(QLatin1String("payment-callback")))
        return PaymentUrlKind::callback;
    return PaymentUrlKind::none;
}

SchemeVerdict paymentSchemeVerdict(const QUrl& url, bool mainFrame, bool userLinkClick)
{
    const QString scheme = url.scheme().toLower();
    // An empty scheme covers relative URLs; the listed schemes load inside the frame itself.
    static const QStringList kInPage = {
        QString(),
        QStringLiteral("http"),
        QStringLiteral("https"),
        QStringLiteral("about"),
        QStringLiteral("data"),
        QStringLiteral("blob"),
        QStringLiteral("javascript"),
    };
    if (kInPage.contains(scheme))
        return SchemeVerdict::allow;
    // Any other scheme may leave the browser only from the main frame on a user's click.
    if (!mainFrame || !userLinkClick)
        return SchemeVerdict::cancel;
    return scheme == QLatin1String("intent") ? SchemeVerdict::intent : SchemeVerdict::external;
}

ExternalOpener gatewayOpener(ExternalOpener open, QStringList appSchemes)
{
    // Lower-cased once here, so each check on a URL ignores case.
    for (QString& scheme : appSchemes)
        scheme = scheme.toLower();
    return [open = std::move(open), appSchemes = std::move(appSchemes)](const QUrl& url) {
        if (appSchemes.contains(url.scheme().toLower())) {
            kLog.warn(QStringLiteral("Refused the application's own link from a payment page"));
            return false;
        }
        // An empty `open` refuses every URL.
        return open && open(url);
    };
}

IntentUrl parseIntentUrl(const QString& url)
{
    IntentUrl intent;
    // "#Intent;" is matched with its exact case.
    const qsizetype marker = url.indexOf(kIntentMarker);
    intent.body =
        marker < 0 ? url.mid(kIntentPrefixLength) : url.mid(kIntentPrefixLength, marker - kIntentPrefixLength);
    if (marker < 0)
        return intent;
    const QString params = url.mid(marker + kIntentMarker.size());
    for (const QString& piece : params.split(u';')) {
        const qsizetype eq = piece.indexOf(u'=');
        // Pieces without '=' (such as "end") or with an empty key are dropped; a repeated key
        // keeps its last value.
        if (eq >= 1)
            intent.params[piece.left(eq)] = piece.mid(eq + 1);
    }
    return intent;
}

void openIntentUrl(const QString& url, const ExternalOpener& open)
{
    try {
        const IntentUrl intent = parseIntentUrl(url);
        const QString scheme = paramOf(intent, QStringLiteral("scheme"));
        if (!scheme.isEmpty()) {
            bool opened = false;
            // Built before the checks, but used only once both scheme checks pass.
            const std::optional<QUrl> target = urlWithScheme(scheme, intent.body);
            if (!isSchemeName(scheme.toLower())) {
                kLog.warn(QStringLiteral("intent:// parse/launch failed: refused scheme (not a scheme name)"));
            } else if (isRefusedAppScheme(scheme)) {
                kLog.warn(QStringLiteral("intent:// parse/launch failed: refused scheme ") + scheme);
            } else if (!target) {
                kLog.warn(QStringLiteral("intent:// parse/launch failed: not a URL"));
            } else {
                // An exception from the opener counts as not opened, so the fallback and the
                // package are still tried.
                try {
                    opened = open(*target);
                } catch (const std::exception& e) {
                    kLog.warn(QStringLiteral("intent:// parse/launch failed: ") + QString::fromStdString(e.what()));
                }
            }
            // A refused or untaken scheme falls through to the fallback URL, then to the package.
            if (opened)
                return;
        }
        const QString fallback = paramOf(intent, QStringLiteral("S.browser_fallback_url"));
        if (!fallback.isEmpty()) {
            // The fallback is percent-decoded once and parsed strictly; only an http(s) result is
            // opened.
            const QUrl target(QUrl::fromPercentEncoding(fallback.toUtf8()), QUrl::StrictMode);
            if (!target.isValid() || !isWebScheme(target))
                throw FormatError("the fallback URL is not a web page");
            if (!open(target))
                throw IoError("the fallback URL was not opened");
            return;
        }
        const QString package = paramOf(intent, QStringLiteral("package"));
        if (!package.isEmpty()) {
            QUrl store;
            store.setScheme(QStringLiteral("market"));
            store.setHost(QStringLiteral("details"));
            QUrlQuery query;
            query.addQueryItem(QStringLiteral("id"), package);
            store.setQuery(query);
            if (!store.isValid() || !open(store))
                throw IoError("the store page was not opened");
            return;
        }
        // Only an intent that names no scheme, fallback or package is an error here; one with a
        // scheme has already been tried above.
        if (scheme.isEmpty())
            throw FormatError("no scheme, fallback URL or package to open");
    } catch (const std::exception& e) {
        kLog.warn(QStringLiteral("intent:// parse/launch failed: ") + QString::fromStdString(e.what()));
    }
}

RelayMessage readRelayCall(const Json& args)
{
    // Arguments that are not a non-empty array give a null first argument, which fails the object
    // check.
    const Json first = args.is_array() && !args.empty() ? args[0] : Json();
    if (!first.is_object())
        throw TypeError(typeMismatch(first, "Map<String, dynamic>"));
    RelayMessage message;
    if (auto it = first.find("data"); it != first.end())
        message.data = *it;
    // A null origin is treated like an absent one.
    if (auto it = first.find("origin"); it != first.end() && !it->is_null()) {
        if (!it->is_string())
            throw TypeError(typeMismatch(*it, "String?"));
        message.origin = toQString(it->get<std::string>());
    }
    return message;
}

QString relayDeliveryScript(const Json& data, const QString& origin)
{
    // Both values are written as JSON literals; the && guard makes the script do nothing on a page
    // that has not defined the function.
    return QStringLiteral("window.__qxDeliverMessage && window.__qxDeliverMessage(") + dumpJsonQ(data)
           + QStringLiteral(", ") + dumpJsonQ(Json(toStd(origin))) + QStringLiteral(");");
}

bool isGoBackCall(const Json& args)
{
    if (!args.is_array() || args.empty() || !args[0].is_object())
        return false;
    const auto it = args[0].find("functionName");
    return it != args[0].end() && it->is_string() && it->get<std::string>() == "goBack";
}

void PaymentLoadState::loadStarted()
{
    // A popup only clears the error; its progress is not reset.
    if (m_popup) {
        m_hasError = false;
        return;
    }
    m_hasError = false;
    // After the first full load, a new navigation shows the progress line at 5% instead of the
    // loading panel, because loaded stays true.
    if (m_loaded)
        m_progress = 0.05;
}

void PaymentLoadState::progressChanged(int percent)
{
    m_progress = percent / 100.0;
    // Only 100 marks the page loaded; progress 1.0 also hides the progress line.
    if (percent > 99)
        m_loaded = true;
}

void PaymentLoadState::loadStopped()
{
    m_hasError = false;
    m_progress = 1;
    m_loaded = true;
}

void PaymentLoadState::mainFrameError(bool cancelled)
{
    m_progress = 1;
    m_loaded = true;
    // A cancelled load ends loading without the error panel, so whatever was shown stays.
    if (!cancelled)
        m_hasError = true;
}

void PaymentLoadState::retry()
{
    // Back to the starting state, so the loading panel shows while the caller reloads.
    m_hasError = false;
    m_loaded = false;
    m_progress = 0;
}

}  // namespace appshell
