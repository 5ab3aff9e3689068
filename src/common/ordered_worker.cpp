#include "common/ordered_worker.h"

namespace appshell {

OrderedWorker::OrderedWorker() = default;

OrderedWorker::~OrderedWorker()
{
    {
        std::lock_guard lock(m_queueMutex);
        m_stop = true;
    }
    m_wake.notify_one();
    // The thread leaves its loop only once the queue is empty.
    if (m_thread.joinable())
        m_thread.join();
    // Whatever has not travelled back yet is finished here, so no awaiter is left hanging.
    deliverResults();
}

void OrderedWorker::enqueue(Job job)
{
    m_unfinished.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(m_queueMutex);
        m_queue.push_back(std::move(job));
        // Started with the first job: a store that never writes never has a thread.
        if (!m_thread.joinable()) {
            m_thread = std::thread([this] { loop(); });
            m_threadId = m_thread.get_id();
        }
    }
    m_wake.notify_one();
}

bool OrderedWorker::onWorkerThread()
{
    std::lock_guard lock(m_queueMutex);
    return m_thread.joinable() && m_threadId == std::this_thread::get_id();
}

void OrderedWorker::loop()
{
    for (;;) {
        {
            std::unique_lock lock(m_queueMutex);
            m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            if (m_queue.empty())
                return;
        }
        std::lock_guard run(m_runMutex);
        runQueued();
    }
}

void OrderedWorker::runQueued()
{
    for (;;) {
        Job job;
        {
            std::lock_guard lock(m_queueMutex);
            if (m_queue.empty())
                return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        job.work();  // never throws: the job's exception is its outcome
        job.work = nullptr;
        // Released so that whoever sees the count drop also sees the job's effects.
        m_unfinished.fetch_sub(1, std::memory_order_release);
        std::lock_guard lock(m_doneMutex);
        m_done.push_back(std::move(job.deliver));
        if (!m_deliveryPosted) {
            m_deliveryPosted = true;
            QMetaObject::invokeMethod(this, "deliverResults", Qt::QueuedConnection);
        }
    }
}

void OrderedWorker::deliverResults()
{
    std::vector<std::function<void()>> done;
    {
        std::lock_guard lock(m_doneMutex);
        done.swap(m_done);
        m_deliveryPosted = false;
    }
    for (std::function<void()>& deliver : done)
        deliver();
}

}  // namespace appshell
