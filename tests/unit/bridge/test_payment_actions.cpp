/*
 * Tests the OPEN_WEBVIEW action through the dispatcher against an AppBridge whose
 * openPaymentScreen callback is a test double. The double records each PaymentScreenRequest and
 * returns a task that stays pending until the test finishes the QPromise it created. The task then
 * yields whatever the shared outcome holds, so the test controls both when the screen closes and
 * what it closes with. Malformed payloads and an unmounted or missing window get a failure at
 * once, while a valid call stays unanswered until the screen closes.
 */
#include "bridge/app_bridge.h"
#include "bridge/dispatcher.h"
#include "bridge_fixture.h"

#include <QCoro/QCoroFuture>
#include <QPromise>

using namespace appshell;
using namespace appshell::test;

namespace {

// The screen of the test: open until `closed` finishes, then closed with `outcome`.
QCoro::Task<std::optional<QString>> screenClosed(QFuture<void> closed, std::shared_ptr<std::optional<QString>> outcome)
{
    // Suspends until the test calls finish() on the promise behind this future.
    co_await closed;
    // Reads the shared value only after the close, so whatever the test stored just before
    // finish() is the result.
    co_return *outcome;
}

class OpenWebView : public ::testing::Test, public HandlerDoubles {
public:
    // Dispatches one message, runs it to its answer and turns a thrown exception into the failure
    // text instead of letting it end the test.
    Outcome open(const Json& message)
    {
        HandlerContext context(bridge, services());
        try {
            return {run(dispatch(context, Json::array({message}))), std::nullopt};
        } catch (const std::exception& e) {
            return {std::nullopt, std::string(e.what())};
        }
    }

    // Set to false to make the callback decline, which the bridge answers with "Shell not
    // mounted".
    bool mounted = true;
    std::vector<PaymentScreenRequest> requests;
    // Replaced on every accepted request, so it always refers to the most recently opened screen.
    std::shared_ptr<QPromise<void>> screen;
    // Shared with each screenClosed task, so a value set after the call started still reaches its
    // answer.
    std::shared_ptr<std::optional<QString>> outcome = std::make_shared<std::optional<QString>>();
    AppBridge bridge {AppBridge::ScriptRunner {}, AppBridge::Callbacks {
                                                      .openPaymentScreen = [this](PaymentScreenRequest request)
                                                          -> std::optional<QCoro::Task<std::optional<QString>>> {
                                                          if (!mounted)
                                                              return std::nullopt;
                                                          requests.push_back(std::move(request));
                                                          screen = std::make_shared<QPromise<void>>();
                                                          // Started so that its future is pending rather than
                                                          // already finished.
                                                          screen->start();
                                                          return screenClosed(screen->future(), outcome);
                                                      },
                                                  }};
};

Json failure(const char* error) { return Json {{"success", false}, {"error", error}}; }

}  // namespace

TEST_F(OpenWebView, BadInputAndNoWindowAnswerAtOnce)
{
    const Json missing[] = {
        {{"action", "OPEN_WEBVIEW"}},
        {{"action", "OPEN_WEBVIEW"}, {"payload", "https://pay.example"}},
        {{"action", "OPEN_WEBVIEW"}, {"payload", {{"url", ""}}}},
        {{"action", "OPEN_WEBVIEW"}, {"payload", {{"url", 42}}}},
        {{"action", "OPEN_WEBVIEW"}, {"payload", {{"title", "Pay"}}}},
    };
    // Each message lacks a usable url: no payload, a text payload, an empty url, a numeric url, or
    // a payload without a url.
    for (const Json& message : missing) {
        // A fresh capture per message, so each log check sees only that message's lines.
        LogCapture log;
        EXPECT_EQ(open(message).answer, failure("Missing url")) << message.dump();
        EXPECT_TRUE(log.containsBody(QStringLiteral("Bridge [ERR] OPEN_WEBVIEW: Missing url"))) << message.dump();
    }
    // None of the refused messages reached the screen callback.
    EXPECT_TRUE(requests.empty());

    mounted = false;
    const Json message = {{"action", "OPEN_WEBVIEW"}, {"payload", {{"url", "https://pay.example/"}}}};
    // Declining through the callback gives the same answer as having no callback at all.
    EXPECT_EQ(open(message).answer, failure("Shell not mounted"));
    // Without a window at all (the headless bridge tool) the answer is the same.
    AppBridge headless(AppBridge::ScriptRunner {}, AppBridge::Callbacks {});
    HandlerContext context(headless, services());
    EXPECT_EQ(run(dispatch(context, Json::array({message}))), failure("Shell not mounted"));
    EXPECT_TRUE(requests.empty());
}

TEST_F(OpenWebView, StaysPendingUntilTheScreenClosesAndAnswersItsOutcome)
{
    struct Row {
        std::optional<QString> outcome;
        Json answer;
    };
    const Row rows[] = {
        {QStringLiteral("qx_pay_status=success&qx_order_ids=12%2C13"),
         {{"success", true}, {"outcome", "qx_pay_status=success&qx_order_ids=12%2C13"}}},
        {std::nullopt, {{"success", true}, {"outcome", nullptr}}},
    };
    for (const Row& row : rows) {
        requests.clear();
        HandlerContext context(bridge, services());
        QCoro::Task<Json> call = dispatch(
            context,
            Json::array({Json {
                {"action", "OPEN_WEBVIEW"},
                {"payload", {{"url", "https://pay.example/checkout"}, {"title", "Checkout"}, {"initScript", "1;"}}}}}));
        // Lets pending events run so the handler has reached the callback before requests is
        // checked.
        QCoreApplication::processEvents();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].url, QStringLiteral("https://pay.example/checkout"));
        EXPECT_EQ(requests[0].title, QStringLiteral("Checkout"));
        EXPECT_EQ(requests[0].initScript, QStringLiteral("1;"));
        // The answer must wait for the screen, not arrive when it opens.
        EXPECT_FALSE(call.isReady()) << "answered before the screen closed";
        *outcome = row.outcome;
        screen->finish();
        // A text outcome is answered as is, and an empty outcome comes back as a JSON null with
        // success still true.
        EXPECT_EQ(run(std::move(call)), row.answer);
        // Drops this row's promise before the next row opens a new one.
        screen.reset();
    }
}

TEST_F(OpenWebView, OutcomeOriginsAreReadOrRefused)
{
    const Json given = {{"action", "OPEN_WEBVIEW"},
                        {"payload",
                         {{"url", "https://pay.example/"},
                          {"outcomeOrigins", Json::array({"https://Shop.example/orders", "http://localhost:8080"})}}}};
    HandlerContext context(bridge, services());
    QCoro::Task<Json> call = dispatch(context, Json::array({given}));
    QCoreApplication::processEvents();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].outcomeOrigins,
              (QStringList {QStringLiteral("https://shop.example"), QStringLiteral("http://localhost:8080")}));
    // Closes the screen so the first call can finish before the refusals are tried.
    screen->finish();
    run(std::move(call));

    requests.clear();
    // A single string instead of a list, a file scheme, and a non-text element are each refused.
    for (const Json& bad : {Json("https://shop.example"), Json::array({"file:///tmp"}), Json::array({42})}) {
        const Json message = {{"action", "OPEN_WEBVIEW"},
                              {"payload", {{"url", "https://pay.example/"}, {"outcomeOrigins", bad}}}};
        // An exception leaves no answer, and value_or then gives a null Json.
        const Json answer = open(message).answer.value_or(Json());
        // The default is true, so an answer with no success field fails the check.
        EXPECT_EQ(answer.value("success", true), false) << bad.dump();
        EXPECT_NE(answer.value("error", std::string()).find("outcomeOrigins"), std::string::npos) << answer.dump();
    }
    // The refused origins never reach the screen.
    EXPECT_TRUE(requests.empty());
}
