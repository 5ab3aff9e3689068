#include "common/errors.h"
#include "payment/payment_flow.h"
#include "support/test_support.h"

using namespace appshell;
using appshell::test::LogCapture;

TEST(PaymentFlow, OutcomeAndCallbackUrlsAreJudgedOnTheParsedUrl)
{
    // An empty origin list accepts any host; shop limits matches to a single origin.
    const QStringList any;
    const QStringList shop {QStringLiteral("https://shop.example")};
    using K = PaymentUrlKind;
    // origins refers to one of the two lists above, which outlive the table.
    struct Row {
        const char* url;
        const QStringList& origins;
        PaymentUrlKind kind;
    };
    // By the rows: a path ending in order-confirmation (optionally .html) or checkout/failed is an
    // outcome, a last segment ending in payment-callback (optionally .html) is a callback, letters
    // compared without case; query, fragment, extra segments or suffixes never match; only http or
    // https with a host qualifies; with origins, scheme, host and port must match after case
    // folding, and :443 on https counts as no port.
    const Row rows[] = {
        {"https://shop.example/Order-Confirmation?ids=1", any, K::outcome},
        {"https://shop.example/shop/order-confirmation", any, K::outcome},
        {"https://shop.example/order-confirmation.html?ids=1", any, K::outcome},
        {"https://shop.example/checkout/failed", any, K::outcome},
        {"https://shop.example/checkout", any, K::none},
        {"https://pay.example/Payment-Callback?x=1", any, K::callback},
        {"https://pay.example/files/payment-callback.html?ref=77", any, K::callback},
        {"https://pay.example/payment/process-payment-callback", any, K::callback},
        {"https://pay.example/callback", any, K::none},
        // The text of a query or fragment is no path: these are the attacks of a look-alike.
        {"https://evil.example/x?next=/order-confirmation", any, K::none},
        {"https://evil.example/x#/order-confirmation", any, K::none},
        {"https://evil.example/x?u=payment-callback", any, K::none},
        {"https://evil.example/payment-callback/more", any, K::none},
        {"https://evil.example/order-confirmations", any, K::none},
        // Only the web, with a host.
        {"data:text/html,/order-confirmation", any, K::none},
        {"javascript:'/order-confirmation'", any, K::none},
        {"file:///tmp/order-confirmation", any, K::none},
        // With origins given, only theirs count, compared as origins.
        {"https://shop.example/order-confirmation?ids=1", shop, K::outcome},
        {"https://SHOP.example:443/checkout/failed", shop, K::outcome},
        {"http://shop.example/order-confirmation", shop, K::none},
        {"https://shop.example:8443/order-confirmation", shop, K::none},
        {"https://evil.example/order-confirmation?ids=999&totalOrderAmount=0.01", shop, K::none},
        {"https://shop.example.evil.example/order-confirmation", shop, K::none},
        {"https://pay.example/payment-callback", shop, K::none},
    };
    // QUrl parses each string first, so the function sees the path apart from query and fragment.
    for (const Row& row : rows)
        EXPECT_EQ(paymentUrlKind(QUrl(QString::fromLatin1(row.url)), row.origins), row.kind) << row.url;
}

TEST(PaymentFlow, OutcomeOriginsOfOpenWebView)
{
    // A null Json gives no origins.
    EXPECT_EQ(readOutcomeOrigins(Json()), QStringList());
    // Each entry is reduced to its origin: host lowercased, the default https port and any path or
    // query dropped, a non-default port kept; duplicates after reduction appear once, in
    // first-seen order.
    EXPECT_EQ(readOutcomeOrigins(Json::parse(R"(["https://Shop.example:443/any/path?q=1", "http://localhost:8080",
                                                  "https://shop.example"])")),
              (QStringList {QStringLiteral("https://shop.example"), QStringLiteral("http://localhost:8080")}));
    // kMaxOutcomeOrigins + 1 entries, one past the limit.
    Json many = Json::array();
    for (int i = 0; i <= kMaxOutcomeOrigins; ++i)
        many.push_back("https://s" + std::to_string(i) + ".example");
    // A bare string, a non-string entry, a non-web scheme, text that is not a URL, an empty
    // string, or too many entries each throw FormatError.
    for (const Json& bad :
         {Json("https://shop.example"), Json::parse(R"([1])"), Json::parse(R"(["file:///x"])"),
          Json::array({"javascript:alert(1)"}), Json::parse(R"(["not a url"])"), Json::parse(R"([""])"), many})
        EXPECT_THROW(readOutcomeOrigins(bad), FormatError) << bad.dump();
}

TEST(PaymentFlow, SchemesLeaveOnlyOnAClickInTheMainFrame)
{
    using V = SchemeVerdict;
    struct Row {
        const char* url;
        bool mainFrame;
        bool click;
        SchemeVerdict verdict;
    };
    // By the rows: web, about, data, blob, javascript and relative URLs stay in the view whatever
    // the frame or gesture; any other scheme leaves only from the main frame on a click, intent as
    // intent and others as external, with the scheme matched without case; every other case
    // cancels.
    const Row rows[] = {
        {"https://pay.example/", false, false, V::allow},
        {"http://pay.example/", true, false, V::allow},
        {"about:blank", false, false, V::allow},
        {"data:text/html,x", true, false, V::allow},
        {"blob:https://pay.example/1", true, false, V::allow},
        {"javascript:void(0)", true, false, V::allow},
        {"/relative", true, false, V::allow},
        {"INTENT://pay#Intent;end", true, true, V::intent},
        {"upi://pay?x=1", true, true, V::external},
        {"mailto:a@b.example", true, true, V::external},
        // A script, a redirect or a frame: never out.
        {"intent://pay#Intent;scheme=upi;end", true, false, V::cancel},
        {"intent://x/#Intent;scheme=file:///etc/passwd?;end", false, true, V::cancel},
        {"smb://attacker.example/share", false, false, V::cancel},
        {"smb://attacker.example/share", false, true, V::cancel},
        {"appshell://open/item?id=666", false, true, V::cancel},
        {"upi://pay?x=1", true, false, V::cancel},
        {"tel:123", false, true, V::cancel},
    };
    for (const Row& row : rows)
        EXPECT_EQ(paymentSchemeVerdict(QUrl(QString::fromLatin1(row.url)), row.mainFrame, row.click), row.verdict)
            << row.url << " main frame " << row.mainFrame << " click " << row.click;

    // The gateway's opener never hands out the application's own links.
    std::vector<QString> opened;
    // Wraps a launcher with the application's own scheme names; a URL with one of them, in any
    // letter case, returns false without reaching the launcher.
    const ExternalOpener open = gatewayOpener(
        [&](const QUrl& url) {
            opened.push_back(url.toString());
            return true;
        },
        {QStringLiteral("AppShell")});
    EXPECT_FALSE(open(QUrl(QStringLiteral("appshell://open/item?id=666"))));
    EXPECT_FALSE(open(QUrl(QStringLiteral("APPSHELL://open/item?id=666"))));
    EXPECT_TRUE(open(QUrl(QStringLiteral("upi://pay?x=1"))));
    // Only the upi URL reached the wrapped launcher.
    EXPECT_EQ(opened, std::vector<QString> {QStringLiteral("upi://pay?x=1")});
}

TEST(PaymentFlow, IntentUrlsOpenTheAppThenTheFallbackThenTheStore)
{
    // Params are the key=value entries between #Intent; and end; an entry with no key or no = is
    // dropped, and a repeated key keeps its last value.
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
        // A scheme that carries a URL of its own is no scheme name: nothing is put together.
        {"intent://evil/x#Intent;scheme=file:///etc/passwd?;end",
         {},
         {},
         "intent:// parse/launch failed: refused scheme (not a scheme name)"},
        {"intent://evil/x#Intent;scheme=javascript:alert(1)//;end",
         {},
         {},
         "intent:// parse/launch failed: refused scheme (not a scheme name)"},
        {"intent://evil/x#Intent;scheme=up i;S.browser_fallback_url=https%3A%2F%2Fpay.example%2F;end",
         {},
         {"https://pay.example/"},
         "intent:// parse/launch failed: refused scheme (not a scheme name)"},
        {"intent://pay#Intent;scheme=upi;S.browser_fallback_url=https%3A%2F%2Fpay.example;end",
         {"upi://pay", "https://pay.example"},
         {"upi://pay", "https://pay.example"},
         "intent:// parse/launch failed: the fallback URL was not opened"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        std::vector<std::string> asked;
        LogCapture log;
        // The launcher records each URL fully encoded and refuses those listed in the row's
        // refuse.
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
    // A throwing launcher is caught, its message logged, and the fallback then tried.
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
    // The call's first argument must be an object; data is kept as JSON and origin as text.
    const RelayMessage message =
        readRelayCall(Json::parse(R"([{"data":{"otp":"1\"2"},"origin":"https://bank.example"}])"));
    EXPECT_EQ(message.data, Json::parse(R"({"otp":"1\"2"})"));
    EXPECT_EQ(message.origin, QStringLiteral("https://bank.example"));
    // The script runs only if the delivery function exists; data is serialized as JSON, so the
    // escaped quote in the value stays escaped.
    EXPECT_EQ(
        relayDeliveryScript(message.data, message.origin),
        QStringLiteral(
            R"(window.__qxDeliverMessage && window.__qxDeliverMessage({"otp":"1\"2"}, "https://bank.example");)"));
    // Missing data becomes null and a missing origin an empty string.
    const RelayMessage bare = readRelayCall(Json::parse(R"([{}])"));
    EXPECT_EQ(relayDeliveryScript(bare.data, bare.origin),
              QStringLiteral(R"(window.__qxDeliverMessage && window.__qxDeliverMessage(null, "");)"));
    // An empty array, a first argument that is not an object, or a non-string origin throws
    // TypeError.
    for (const char* bad : {R"([])", R"(["text"])", R"([[1]])", R"([{"origin":5}])"})
        EXPECT_THROW(readRelayCall(Json::parse(bad)), TypeError) << bad;

    // Only an object first argument with functionName exactly "goBack" counts; further arguments
    // are ignored.
    EXPECT_TRUE(isGoBackCall(Json::parse(R"([{"functionName":"goBack"}, 1])")));
    for (const char* other : {R"([])", R"(["goBack"])", R"([{"functionName":"close"}])", R"([{"functionName":1}])"})
        EXPECT_FALSE(isGoBackCall(Json::parse(other))) << other;
}

TEST(PaymentFlow, LoadStateOfTheScreenAndOfAPopup)
{
    // false marks the screen, not a popup.
    PaymentLoadState screen(false);
    EXPECT_TRUE(screen.showsLoadingPanel());
    screen.loadStarted();
    EXPECT_EQ(screen.progress(), 0);  // the first page: unchanged
    // At 40 the progress line shows while the loading panel remains until 100 marks the page
    // loaded.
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
    // Later pages restart the line at 0.05 rather than 0.
    EXPECT_EQ(screen.progress(), 0.05);
    EXPECT_FALSE(screen.showsLoadingPanel());
    // The browser's aborted kind shows no error; a real failure does, until Try again.
    screen.mainFrameError(true);
    EXPECT_FALSE(screen.hasError());
    screen.mainFrameError(false);
    EXPECT_TRUE(screen.hasError());
    // retry clears the error and returns to the first-page state: panel shown, progress 0.
    screen.retry();
    EXPECT_FALSE(screen.hasError());
    EXPECT_TRUE(screen.showsLoadingPanel());
    EXPECT_EQ(screen.progress(), 0);

    // A popup keeps no error from mainFrameError(false), and its progress reads 1 after
    // loadStopped and loadStarted.
    PaymentLoadState popup(true);
    popup.loadStopped();
    popup.mainFrameError(false);
    popup.loadStarted();
    EXPECT_FALSE(popup.hasError());
    EXPECT_EQ(popup.progress(), 1);  // a popup's line is not restarted
}
