// GET_APP_LINK through the dispatcher, on the fixture's own link store.
#include "bridge_fixture.h"

#include <QCoro/QCoroTimer>
#include <QTimer>

using namespace appshell;
using namespace appshell::test;

namespace {

// Its getAppLink sends GET_APP_LINK, adds the payload only when one is given, and expects an
// answer rather than a failure.
class LinkActions : public BridgeFixture {
public:
    Json getAppLink(Json payload = nullptr)
    {
        Json message = {{"action", "GET_APP_LINK"}};
        if (!payload.is_null())
            message["payload"] = std::move(payload);
        // An outcome holds either an answer or a failure text; on a failure the expectation prints
        // the text and an empty Json is returned.
        const Outcome out = callAction(message);
        EXPECT_TRUE(out.answer) << out.failure.value_or("");
        return out.answer.value_or(Json());
    }
};

// kNone is the answer while no link is stored and kItem7 the answer after the link used below.
// Comparing the dumped text also pins the key order.
const char* kNone = R"({"success":true,"url":null,"receivedAt":null})";
const char* kItem7 = R"({"success":true,"url":"appshell://open/item?id=7","receivedAt":"2026-03-07T09:41:07.215Z"})";

TEST_F(LinkActions, AnswersNullsBeforeAnyLink) { EXPECT_EQ(dumpJson(getAppLink()), kNone); }

// With consume true the link is handed out once and then cleared, so every later call, consuming
// or not, gets the nulls.
TEST_F(LinkActions, ConsumeAnswersTheLinkOnceAndClearsIt)
{
    links.receive(QStringLiteral("appshell://open/item?id=7"));
    EXPECT_EQ(dumpJson(getAppLink({{"consume", true}})), kItem7);
    EXPECT_EQ(dumpJson(getAppLink({{"consume", true}})), kNone);
    EXPECT_EQ(dumpJson(getAppLink()), kNone);
}

TEST_F(LinkActions, WithoutConsumeTheLinkStays)
{
    links.receive(QStringLiteral("appshell://open/item?id=7"));
    EXPECT_EQ(dumpJson(getAppLink()), kItem7);
    EXPECT_EQ(dumpJson(getAppLink({{"consume", false}})), kItem7);
    // An empty payload object counts the same as no consume at all.
    EXPECT_EQ(dumpJson(getAppLink(Json::object())), kItem7);
}

TEST_F(LinkActions, ANewLinkReplacesTheOldOne)
{
    links.receive(QStringLiteral("appshell://open/item?id=7"));
    links.receive(QStringLiteral("appshell://open/item?id=8"));
    EXPECT_EQ(getAppLink()["url"], "appshell://open/item?id=8");
}

// A consume that is not a bool, or a payload that is not an object, answers success false with the
// shown error and logs one ERR line; the stored link stays.
TEST_F(LinkActions, WrongTypesAnswerTheFailureAndKeepTheLink)
{
    links.receive(QStringLiteral("appshell://open/item?id=7"));
    const struct {
        Json payload;
        const char* error;
    } cases[] = {
        {{{"consume", "yes"}}, "type 'string' is not a subtype of type 'bool?' of 'consume'"},
        {{{"consume", 1}}, "type 'number' is not a subtype of type 'bool?' of 'consume'"},
        {"consume", "type 'string' is not a subtype of type 'Map<String, dynamic>?' of 'payload'"},
    };
    for (const auto& c : cases) {
        // Made per case, so bodies() holds only that case's lines.
        LogCapture log;
        const Json answer = getAppLink(c.payload);
        EXPECT_EQ(answer, (Json {{"success", false}, {"error", c.error}})) << c.payload.dump();
        EXPECT_EQ(log.bodies(),
                  QStringList {QStringLiteral("Bridge [ERR] GET_APP_LINK: ") + QString::fromUtf8(c.error)});
    }
    EXPECT_EQ(dumpJson(getAppLink()), kItem7);
}

// The source's start is under way when the call comes: the call waits for it and answers the
// link that arrived meanwhile; the source is started once however many wait.
QCoro::Task<> slowStart(AppLinks* target, int* starts)
{
    // Counts the start, then waits 50 ms on a single-shot timer before delivering the link, so the
    // link arrives only after the caller has begun to wait.
    ++*starts;
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(50);
    co_await timer;
    target->receive(QStringLiteral("appshell://open/item?id=7"));
}

TEST_F(LinkActions, WaitsForTheSourceToStart)
{
    int starts = 0;
    // setSource installs the start function; ensureStarted begins it, and GET_APP_LINK must join
    // that same start rather than begin another.
    links.setSource([this, &starts] { return slowStart(&links, &starts); });
    bool firstDone = false;
    // firstDone stays false until the start's timer fires, and that only happens while
    // getAppLink's call waits.
    QCoro::connect(links.ensureStarted(), &links, [&firstDone] { firstDone = true; });
    EXPECT_FALSE(firstDone);
    EXPECT_EQ(dumpJson(getAppLink()), kItem7);
    EXPECT_TRUE(firstDone);
    EXPECT_EQ(dumpJson(getAppLink()), kItem7);
    // One start in spite of one ensureStarted and two GET_APP_LINK calls.
    EXPECT_EQ(starts, 1);
}

}  // namespace
