/*
 * Tests for HostChannel, which takes a batch of page calls as JSON text, each an array of id,
 * handler name, arguments and an optional origin, and answers with `[id, 1, value]` or `[id, 0,
 * error text]`. Answers that are ready during `call` come back in its return value. Answers from
 * handlers that suspend arrive later through the `answers` signal, grouped into one batch. Only
 * the call gate decides whether a call may run, so the gate and the handlers are set before
 * `call`.
 */
#include "app/host_channel.h"
#include "common/errors.h"
#include "support/test_support.h"

#include <QCoro/QCoroTimer>
#include <QTimer>

using namespace appshell;

namespace {
// Every slow call of a test ends on the same tick of one timer, however slow the machine is.
QTimer& sharedTick()
{
    // Created once and never deleted; single-shot, so one timeout resumes every coroutine waiting
    // on it.
    static QTimer* timer = [] {
        auto* t = new QTimer;
        t->setSingleShot(true);
        return t;
    }();
    return *timer;
}
// The timer starts only if it is not already running, so a second slow call in the same batch
// waits for the first call's timeout. Both then finish on one tick, which is why the test expects
// a single `answers` signal.
QCoro::Task<Json> later(Json value)
{
    if (!sharedTick().isActive())
        sharedTick().start(5);
    co_await qCoro(sharedTick()).waitForTimeout();
    co_return value;
}
QCoro::Task<Json> echo(Json args) { co_return args.at(0); }
// The `co_return` makes this a coroutine, so the thrown AppError travels through the task and its
// message becomes the answer's error text.
QCoro::Task<Json> fails(Json)
{
    throw AppError("Handler failed");
    co_return Json();
}
// A plain function that returns `later`'s task, so it is not a coroutine itself.
QCoro::Task<Json> slow(Json args) { return later(args.at(0)); }
}  // namespace

TEST(HostChannel, ReadyAnswersTravelInTheReplyOthersInOneSignal)
{
    HostChannel channel;
    channel.setCallGate([] { return true; });
    channel.setHandler(QStringLiteral("echo"), &echo);
    channel.setHandler(QStringLiteral("fails"), &fails);
    channel.setHandler(QStringLiteral("slow"), &slow);
    QStringList spy;
    QObject::connect(&channel, &HostChannel::answers, [&spy](const QString& batch) { spy << batch; });
    const QString reply = channel.call(QStringLiteral(
        R"([[1,"echo",[{"a":1}],null],[2,"fails",[],null],[3,"nope",[],null],[4,"slow",["s1"],null],[5,"slow",["s2"],null]])"));
    EXPECT_EQ(reply.toStdString(), R"([[1,1,{"a":1}],[2,0,"Handler failed"],[3,0,"No handler named nope"]])");
    // The first wait lasts until a late batch arrives. The second spins with a predicate that
    // never holds, giving a stray second signal time to show up.
    ASSERT_TRUE(test::spinUntil([&] { return spy.count() > 0; }));
    test::spinUntil([] { return false; }, 30);
    ASSERT_EQ(spy.count(), 1);  // both late answers share one message
    EXPECT_EQ(spy.at(0).toStdString(), R"([[4,1,"s1"],[5,1,"s2"]])");
}

TEST(HostChannel, TheGateAloneDecidesAndAnOriginWrittenByThePageCountsForNothing)
{
    HostChannel channel;
    channel.setHandler(QStringLiteral("echo"), &echo);
    bool own = false;
    // The gate reads `own` by reference, so setting it later changes the verdict without
    // registering the gate again.
    channel.setCallGate([&own] { return own; });
    channel.setOwnOrigins([] { return QStringList {QStringLiteral("https://localhost:1")}; });
    // A page of another origin that claims an own one in every field it has.
    const QString forged = QStringLiteral(
        R"([[1,"echo",[1],"https://localhost:1"],["r2","echo",[2],"https://localhost:1",{"origin":"https://localhost:1"}]])");
    // Both entries are refused even though they name an own origin in the fourth field and in a
    // fifth object. A string id such as "r2" is echoed back unchanged.
    EXPECT_EQ(
        channel.call(forged).toStdString(),
        R"([[1,0,"shellHost is not available to this origin"],["r2",0,"shellHost is not available to this origin"]])");
    own = true;
    EXPECT_EQ(channel.call(QStringLiteral(R"([[3,"echo",[3]]])")).toStdString(), R"([[3,1,3]])");
    EXPECT_EQ(channel.property("ownOrigins").toStringList(), QStringList {QStringLiteral("https://localhost:1")});
    // Text that does not parse gets an empty answer list.
    EXPECT_EQ(channel.call(QStringLiteral("not json")), QStringLiteral("[]"));
}

// A page that passes a value nested 100,000 deep gets that call refused; the other calls of the
// batch are answered as usual.
TEST(HostChannel, CallsNestedTooDeepAreRefusedOnTheirOwn)
{
    HostChannel channel;
    channel.setCallGate([] { return true; });
    channel.setHandler(QStringLiteral("echo"), &echo);
    QString deep;
    for (int i = 0; i < 100'000; ++i)
        deep += QStringLiteral("{\"a\":");
    deep += u'1';
    deep += QString(100'000, u'}');
    // Only call 1 is refused, because of its nesting depth; call 2 in the same batch is still
    // answered.
    const QString reply = channel.call(QStringLiteral(R"([[1,"echo",[{"action":"SAVE","payload":)") + deep
                                       + QStringLiteral(R"(}],null],[2,"echo",["fine"],null]])"));
    EXPECT_EQ(reply.toStdString(), R"([[1,0,"JSON nested deeper than 64 levels"],[2,1,"fine"]])");
}

TEST(HostChannel, WithoutAGateEveryCallIsRefused)
{
    // No gate is set, and each call is refused with the same text a closed gate gives.
    HostChannel channel;
    channel.setHandler(QStringLiteral("echo"), &echo);
    EXPECT_EQ(channel.call(QStringLiteral(R"([[1,"echo",[1]]])")).toStdString(),
              R"([[1,0,"shellHost is not available to this origin"]])");
}
