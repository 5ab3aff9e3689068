// One thread of its own that runs jobs one at a time, in the order they were queued, and hands
// each job's result (or exception) back to the thread that queued it. A store queues its file
// work here so that its event loop never waits for the disk, and so that every job sees the
// effect of every job queued before it.
//
// The document store and the log store's writer (diagnostics/log_writer.h) each run on one.
#pragma once

#include <QFuture>
#include <QObject>
#include <QPromise>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace appshell {

// Its futures are made, finished and dropped on the thread that created the worker (which runs an
// event loop): the worker's thread hands results back through a locked inbox, and never touches a
// future itself. Use it from that one thread.
class OrderedWorker : public QObject {
    Q_OBJECT
public:
    OrderedWorker();
    // Runs whatever is still queued, finishes every future, then ends the thread: a job once
    // accepted is never dropped. Awaiters resume from the event loop afterwards, so they must not
    // touch the worker's owner once it is gone.
    ~OrderedWorker() override;

    // Queues `job` (a callable without arguments, which must own what it uses: it runs on another
    // thread, later). The future finishes with its result, or with the exception it threw.
    template <typename Fn>
    QFuture<std::invoke_result_t<Fn&>> run(Fn job);

    // Runs every job queued so far and then `job`, on the calling thread, before returning (after
    // waiting for the job the worker's thread may be running). For synchronous callers that must
    // stay in order with what is queued. On the worker's own thread (a job calling it) it just
    // runs `job`: everything queued earlier has run already.
    template <typename Fn>
    std::invoke_result_t<Fn&> runNow(Fn&& job);

    // True when every job queued so far has run (its future may still be on its way back).
    bool idle() const { return m_unfinished.load(std::memory_order_acquire) == 0; }
    // True on the worker's own thread, that is inside a job.
    bool onWorkerThread();

private Q_SLOTS:
    // On the creating thread: finishes the futures of the jobs done since the last call.
    void deliverResults();

private:
    struct Job {
        std::function<void()> work;     // on whichever thread runs the job
        std::function<void()> deliver;  // on the creating thread, afterwards
    };

    void enqueue(Job job);
    void loop();
    // Runs the queued jobs in order; the caller holds m_runMutex.
    void runQueued();

    std::mutex m_queueMutex;
    std::condition_variable m_wake;
    std::deque<Job> m_queue;
    bool m_stop = false;
    std::thread m_thread;
    std::thread::id m_threadId;
    std::atomic<int> m_unfinished {0};

    // Deliveries on their way back; the wake-up is posted while m_doneMutex is held, so the
    // hand-over is ordered by that lock alone.
    std::mutex m_doneMutex;
    std::vector<std::function<void()>> m_done;
    bool m_deliveryPosted = false;

    // Held while a job runs, by the worker's thread or by runNow's caller.
    std::mutex m_runMutex;
};

template <typename Fn>
QFuture<std::invoke_result_t<Fn&>> OrderedWorker::run(Fn job)
{
    using T = std::invoke_result_t<Fn&>;
    struct Outcome {
        std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value {};
        std::exception_ptr error;
    };
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    promise->start();
    auto outcome = std::make_shared<Outcome>();
    // std::function needs a copyable callable; the job itself may hold move-only values.
    auto held = std::make_shared<Fn>(std::move(job));
    enqueue(Job {
        [held, outcome] {
            try {
                if constexpr (std::is_void_v<T>)
                    (*held)();
                else
                    outcome->value.emplace((*held)());
            } catch (...) {
                outcome->error = std::current_exception();
            }
        },
        [promise, outcome] {
            if (outcome->error)
                promise->setException(outcome->error);
            else if constexpr (!std::is_void_v<T>)
                promise->addResult(std::move(*outcome->value));
            promise->finish();
        },
    });
    return future;
}

template <typename Fn>
std::invoke_result_t<Fn&> OrderedWorker::runNow(Fn&& job)
{
    if (onWorkerThread())
        return job();
    std::lock_guard lock(m_runMutex);
    runQueued();
    return job();
}

}  // namespace appshell
