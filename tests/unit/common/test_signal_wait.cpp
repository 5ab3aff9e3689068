// nextSignal: one resume per wait, whatever else the sender emits, and an end on the time limit
// or the sender's destruction.
#include "common/signal_wait.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <memory>

using namespace appshell;
using namespace appshell::test;
using namespace std::chrono_literals;

namespace {

class Emitter : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void ping(int n);
    void pong();
};

TEST(SignalWait, EmissionsQueuedTogetherResumeTheWaiterOnce)
{
    // Two emissions before the loop runs, as two D-Bus calls read in one pass: the first resumes
    // the coroutine, which goes on to wait for something else; the second must not resume it
    // again nor reach the wait that has ended.
    Emitter emitter;
    int stage = 0;
    std::vector<bool> results;
    QCoro::Task<> waiting = [](Emitter* e, int* stage, std::vector<bool>* results) -> QCoro::Task<> {
        results->push_back(co_await nextSignal(e, &Emitter::ping));
        *stage = 1;
        results->push_back(co_await nextSignal(e, &Emitter::pong));
        *stage = 2;
    }(&emitter, &stage, &results);
    Q_EMIT emitter.ping(1);
    Q_EMIT emitter.ping(2);
    EXPECT_EQ(stage, 0) << "resumed inside the emission";
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(stage, 1);
    Q_EMIT emitter.pong();
    run(std::move(waiting));
    EXPECT_EQ(stage, 2);
    EXPECT_EQ(results, (std::vector<bool> {true, true}));
}

TEST(SignalWait, EndsFalseOnTheLimitOrWhenTheSenderGoes)
{
    struct Case {
        const char* name;
        std::chrono::milliseconds limit;
        bool destroy;
        bool startWithoutSender;
    };
    for (const Case c :
         {Case {"time limit", 50ms, false, false}, Case {"sender destroyed", -1ms, true, false},
          Case {"sender destroyed before the limit", 10s, true, false}, Case {"no sender", -1ms, false, true}}) {
        SCOPED_TRACE(c.name);
        auto emitter = std::make_unique<Emitter>();
        QElapsedTimer clock;
        clock.start();
        QCoro::Task<bool> waiting = nextSignal(c.startWithoutSender ? nullptr : emitter.get(), &Emitter::ping, c.limit);
        if (c.destroy)
            emitter.reset();
        EXPECT_FALSE(run(std::move(waiting)));
        EXPECT_LT(clock.elapsed(), 2000);
        if (c.limit == 50ms) {
            EXPECT_GE(clock.elapsed(), 45);
        }
        // Whatever the sender still emits reaches nothing.
        if (emitter)
            Q_EMIT emitter->ping(3);
        QCoreApplication::processEvents();
    }
}

}  // namespace

#include "test_signal_wait.moc"
