#include "payment/payment_flow.h"

#include "common/errors.h"
#include "common/logger.h"

#include <QStringList>

namespace appshell {

namespace {
const Logger kLog("PaymentWebView");

const QLatin1String kIntentMarker("#Intent;");
constexpr int kIntentPrefixLength = 9;  // "intent://"

// Schemes an intent may not open in another program: they reach local files, run script or
// stand for a page of the browser itself.
bool isRefusedAppScheme(const QString& scheme)
{
    static const QStringList kRefused = {
        QStringLiteral("file"),  QStringLiteral("javascript"), QStringLiteral("data"),   QStringLiteral("blob"),
        QStringLiteral("about"), QStringLiteral("filesystem"), QStringLiteral("intent"),
    };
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

bool isPaymentOutcomeUrl(const QString& url)
{
    const QString lower = url.toLower();
    return lower.contains(QLatin1String("/order-confirmation")) || lower.contains(QLatin1String("/checkout/failed"));
}

bool isPaymentCallbackPage(const QString& url) { return url.toLower().contains(QLatin1String("payment-callback")); }

SchemeVerdict paymentSchemeVerdict(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    static const QStringList kAllowed = {
        QString(),
        QStringLiteral("http"),
        QStringLiteral("https"),
        QStringLiteral("about"),
        QStringLiteral("data"),
        QStringLiteral("blob"),
        QStringLiteral("javascript"),
    };
    if (kAllowed.contains(scheme))
        return SchemeVerdict::allow;
    if (scheme == QLatin1String("intent"))
        return SchemeVerdict::intent;
    return SchemeVerdict::cancel;
}

IntentUrl parseIntentUrl(const QString& url)
{
    IntentUrl intent;
    const qsizetype marker = url.indexOf(kIntentMarker);
    intent.body =
        marker < 0 ? url.mid(kIntentPrefixLength) : url.mid(kIntentPrefixLength, marker - kIntentPrefixLength);
    if (marker < 0)
        return intent;
    const QString params = url.mid(marker + kIntentMarker.size());
    for (const QString& piece : params.split(u';')) {
        const qsizetype eq = piece.indexOf(u'=');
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
            if (isRefusedAppScheme(scheme)) {
                kLog.warn(QStringLiteral("intent:// parse/launch failed: refused scheme ") + scheme);
            } else {
                try {
                    opened = open(QUrl(scheme + QStringLiteral("://") + intent.body, QUrl::StrictMode));
                } catch (const std::exception& e) {
                    kLog.warn(QStringLiteral("intent:// parse/launch failed: ") + QString::fromStdString(e.what()));
                }
            }
            if (opened)
                return;
        }
        const QString fallback = paramOf(intent, QStringLiteral("S.browser_fallback_url"));
        if (!fallback.isEmpty()) {
            const QUrl target(QUrl::fromPercentEncoding(fallback.toUtf8()), QUrl::StrictMode);
            if (!target.isValid() || !isWebScheme(target))
                throw FormatError("the fallback URL is not a web page");
            if (!open(target))
                throw IoError("the fallback URL was not opened");
            return;
        }
        const QString package = paramOf(intent, QStringLiteral("package"));
        if (!package.isEmpty()) {
            if (!open(QUrl(QStringLiteral("market://details?id=") + package, QUrl::StrictMode)))
                throw IoError("the store page was not opened");
            return;
        }
        if (scheme.isEmpty())
            throw FormatError("no scheme, fallback URL or package to open");
    } catch (const std::exception& e) {
        kLog.warn(QStringLiteral("intent:// parse/launch failed: ") + QString::fromStdString(e.what()));
    }
}

RelayMessage readRelayCall(const Json& args)
{
    const Json first = args.is_array() && !args.empty() ? args[0] : Json();
    if (!first.is_object())
        throw TypeError(typeMismatch(first, "Map<String, dynamic>"));
    RelayMessage message;
    if (auto it = first.find("data"); it != first.end())
        message.data = *it;
    if (auto it = first.find("origin"); it != first.end() && !it->is_null()) {
        if (!it->is_string())
            throw TypeError(typeMismatch(*it, "String?"));
        message.origin = toQString(it->get<std::string>());
    }
    return message;
}

QString relayDeliveryScript(const Json& data, const QString& origin)
{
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
    if (m_popup) {
        m_hasError = false;
        return;
    }
    m_hasError = false;
    if (m_loaded)
        m_progress = 0.05;
}

void PaymentLoadState::progressChanged(int percent)
{
    m_progress = percent / 100.0;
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
    if (!cancelled)
        m_hasError = true;
}

void PaymentLoadState::retry()
{
    m_hasError = false;
    m_loaded = false;
    m_progress = 0;
}

}  // namespace appshell
