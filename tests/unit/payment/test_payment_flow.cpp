#include "common/errors.h"
#include "payment/payment_flow.h"
#include "support/test_support.h"

using namespace appshell;
using appshell::test::LogCapture;

TEST(PaymentFlow, OutcomeAndCallbackUrls)
{
    EXPECT_TRUE(isPaymentOutcomeUrl(QStringLiteral("https://shop.example/Order-Confirmation?ids=1")));
    EXPECT_TRUE(isPaymentOutcomeUrl(QStringLiteral("https://shop.example/checkout/failed")));
    EXPECT_FALSE(isPaymentOutcomeUrl(QStringLiteral("https://shop.example/checkout")));
    EXPECT_TRUE(isPaymentCallbackPage(QStringLiteral("https://pay.example/Payment-Callback?x=1")));
    EXPECT_FALSE(isPaymentCallbackPage(QStringLiteral("https://pay.example/callback")));

    const std::pair<const char*, SchemeVerdict> schemes[] = {
        {"https://pay.example/", SchemeVerdict::allow},
        {"http://pay.example/", SchemeVerdict::allow},
        {"about:blank", SchemeVerdict::allow},
        {"data:text/html,x", SchemeVerdict::allow},
        {"blob:https://pay.example/1", SchemeVerdict::allow},
        {"javascript:void(0)", SchemeVerdict::allow},
        {"/relative", SchemeVerdict::allow},
        {"INTENT://pay#Intent;end", SchemeVerdict::intent},
        {"mailto:a@b.example", SchemeVerdict::cancel},
        {"tel:123", SchemeVerdict::cancel},
        {"upi://pay?x=1", SchemeVerdict::cancel},
        {"file:///etc/passwd", SchemeVerdict::cancel},
    };
    for (const auto& [url, verdict] : schemes)
        EXPECT_EQ(paymentSchemeVerdict(QUrl(QString::fromLatin1(url))), verdict) << url;
}

TEST(PaymentFlow, IntentUrlsOpenTheAppThenTheFallbackThenTheStore)
{
    const IntentUrl parsed =
        parseIntentUrl(QStringLiteral("intent://pay?x=1#Intent;scheme=upi;=skipped;flag;scheme=phonepe;end"));
    EXPECT_EQ(parsed.body, QStringLiteral("pay?x=1"));
    EXPECT_EQ(parsed.params, (std::map<QString, QString> {{QStringLiteral("scheme"), QStringLiteral("phonepe")}}));
    EXPECT_EQ(parseIntentUrl(QStringLiteral("intent://pay?x=1")).body, QStringLiteral("pay?x=1"));

    struct Row {
        const char* url;
        std::vector<const char*> refuse;  // URLs the desktop does not take
        std::vector<const char*> asked;   // every URL handed to the desktop, in order
        const char* warning;              // the warning logged, or nullptr
    };
    const Row rows[] = {
        {"intent://pay?x=1#Intent;scheme=upi;end", {}, {"upi://pay?x=1"}, nullptr},
        {"intent://pay?x=1#Intent;scheme=upi;S.browser_fallback_url=https%3A%2F%2Fpay.example%2Fweb%3Fa%3D1;end",
         {"upi://pay?x=1"},
         {"upi://pay?x=1", "https://pay.example/web?a=1"},
         nullptr},
        {"intent://pay#Intent;package=com.bank.app;end", {}, {"market://details?id=com.bank.app"}, nullptr},
        {"intent://pay#Intent;scheme=upi;package=com.bank.app;end",
         {"upi://pay"},
         {"upi://pay", "market://details?id=com.bank.app"},
         nullptr},
        // Nothing to open, a fallback that is not a web page, a scheme that reaches local files.
        {"intent://pay?x=1", {}, {}, "intent:// parse/launch failed: no scheme, fallback URL or package to open"},
        {"intent://x#Intent;S.browser_fallback_url=javascript%3Aalert(1);end",
         {},
         {},
         "intent:// parse/launch failed: the fallback URL is not a web page"},
        {"intent:///etc/passwd#Intent;scheme=file;end", {}, {}, "intent:// parse/launch failed: refused scheme file"},
        {"intent://pay#Intent;scheme=upi;S.browser_fallback_url=https%3A%2F%2Fpay.example;end",
         {"upi://pay", "https://pay.example"},
         {"upi://pay", "https://pay.example"},
         "intent:// parse/launch failed: the fallback URL was not opened"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        std::vector<std::string> asked;
        LogCapture log;
        openIntentUrl(QString::fromLatin1(row.url), [&](const QUrl& url) {
            const std::string text = url.toString(QUrl::FullyEncoded).toStdString();
            asked.push_back(text);
            return std::find(row.refuse.begin(), row.refuse.end(), text) == row.refuse.end();
        });
        EXPECT_EQ(asked, std::vector<std::string>(row.asked.begin(), row.asked.end()));
        if (row.warning)
            EXPECT_EQ(log.bodies(),
                      QStringList {QStringLiteral("PaymentWebView [WRN] ") + QString::fromUtf8(row.warning)});
        else
            EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join(u'\n').toStdString();
    }
    // A launcher that throws counts as a no: the fallback still opens.
    std::vector<QString> opened;
    LogCapture log;
    openIntentUrl(QStringLiteral("intent://p#Intent;scheme=upi;S.browser_fallback_url=https%3A%2F%2Fa.example%2F;end"),
                  [&](const QUrl& url) {
                      if (url.scheme() == QLatin1String("upi"))
                          throw std::runtime_error("no handler");
                      opened.push_back(url.toString());
                      return true;
                  });
    EXPECT_EQ(opened, std::vector<QString> {QStringLiteral("https://a.example/")});
    EXPECT_TRUE(log.containsBody(QStringLiteral("PaymentWebView [WRN] intent:// parse/launch failed: no handler")));
}

TEST(PaymentFlow, HandlerCallsOfThePaymentPages)
{
    const RelayMessage message =
        readRelayCall(Json::parse(R"([{"data":{"otp":"1\"2"},"origin":"https://bank.example"}])"));
    EXPECT_EQ(message.data, Json::parse(R"({"otp":"1\"2"})"));
    EXPECT_EQ(message.origin, QStringLiteral("https://bank.example"));
    EXPECT_EQ(
        relayDeliveryScript(message.data, message.origin),
        QStringLiteral(
            R"(window.__qxDeliverMessage && window.__qxDeliverMessage({"otp":"1\"2"}, "https://bank.example");)"));
    const RelayMessage bare = readRelayCall(Json::parse(R"([{}])"));
    EXPECT_EQ(relayDeliveryScript(bare.data, bare.origin),
              QStringLiteral(R"(window.__qxDeliverMessage && window.__qxDeliverMessage(null, "");)"));
    for (const char* bad : {R"([])", R"(["text"])", R"([[1]])", R"([{"origin":5}])"})
        EXPECT_THROW(readRelayCall(Json::parse(bad)), TypeError) << bad;

    EXPECT_TRUE(isGoBackCall(Json::parse(R"([{"functionName":"goBack"}, 1])")));
    for (const char* other : {R"([])", R"(["goBack"])", R"([{"functionName":"close"}])", R"([{"functionName":1}])"})
        EXPECT_FALSE(isGoBackCall(Json::parse(other))) << other;
}

TEST(PaymentFlow, LoadStateOfTheScreenAndOfAPopup)
{
    PaymentLoadState screen(false);
    EXPECT_TRUE(screen.showsLoadingPanel());
    screen.loadStarted();
    EXPECT_EQ(screen.progress(), 0);  // the first page: unchanged
    screen.progressChanged(40);
    EXPECT_TRUE(screen.showsProgressLine());
    EXPECT_TRUE(screen.showsLoadingPanel());
    screen.progressChanged(100);
    EXPECT_TRUE(screen.loaded());
    EXPECT_FALSE(screen.showsLoadingPanel());
    screen.loadStopped();
    EXPECT_FALSE(screen.showsProgressLine());
    // A new page after a finished one: the line restarts, the panel stays away.
    screen.loadStarted();
    EXPECT_EQ(screen.progress(), 0.05);
    EXPECT_FALSE(screen.showsLoadingPanel());
    // The browser's aborted kind shows no error; a real failure does, until Try again.
    screen.mainFrameError(true);
    EXPECT_FALSE(screen.hasError());
    screen.mainFrameError(false);
    EXPECT_TRUE(screen.hasError());
    screen.retry();
    EXPECT_FALSE(screen.hasError());
    EXPECT_TRUE(screen.showsLoadingPanel());
    EXPECT_EQ(screen.progress(), 0);

    PaymentLoadState popup(true);
    popup.loadStopped();
    popup.mainFrameError(false);
    popup.loadStarted();
    EXPECT_FALSE(popup.hasError());
    EXPECT_EQ(popup.progress(), 1);  // a popup's line is not restarted
}
