// The one writer of the log store's files: a thread of its own that encrypts and writes batches
// of lines (and runs other file work, such as zipping the folder) in the order they were queued,
// so that the event loop never waits for the disk.
#pragma once

#include <QFuture>
#include <QHash>
#include <QObject>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

template <typename T>
class QPromise;

namespace appshell {

class CryptoService;

// Its futures are made, finished and dropped on the thread that created the writer: the writer's
// thread hands results back through a locked inbox, and never touches a future itself.
class LogWriter : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kFileSizeLimit = 524'287;      // bytes of a stored Base64 file
    static constexpr qint64 kDayCap = 32LL * 1024 * 1024;  // bytes of stored files per day folder

    LogWriter(CryptoService& crypto, qint64 dayCap = kDayCap);
    // Runs whatever is still queued, then ends the thread.
    ~LogWriter();

    // The log folder. Set once, before anything is queued.
    void setRoot(const QString& root) { m_root = root; }

    // Queues `text` for the day folder `day` (yymmdd). The future finishes once it is written
    // (or dropped); its result is empty.
    QFuture<QString> write(QString text, QString day);
    // Queues a task that runs after everything queued before it; the future carries its result
    // (an exception becomes its text).
    QFuture<QString> run(std::function<QString()> task);
    // Writes everything queued and then `text`, on the calling thread, before returning. From the
    // writer's own thread (a crash inside a write) it does nothing.
    void writeNow(const QString& text, const QString& day);

    int index() const { return m_index.load(); }
    int writeCount() const { return m_writeCount.load(); }

private Q_SLOTS:
    // On the creating thread: finishes the futures of the jobs done since the last call.
    void deliverResults();

private:
    struct Job {
        std::function<QString()> work;
        quint64 id = 0;
    };

    QFuture<QString> enqueue(std::function<QString()> work);
    void loop();
    // Runs the queued jobs in order; the caller holds m_writeMutex.
    void runQueued();
    void writeLines(const QString& text, const QString& day);
    void appendToDay(const QByteArray& utf8, const QString& dayDir);

    CryptoService& m_crypto;
    const qint64 m_dayCap;
    QString m_root;

    std::mutex m_queueMutex;
    std::condition_variable m_wake;
    std::deque<Job> m_queue;
    bool m_stop = false;
    std::thread m_thread;
    std::thread::id m_threadId;

    // Creating thread only.
    quint64 m_lastId = 0;
    QHash<quint64, std::shared_ptr<QPromise<QString>>> m_promises;
    // Results on their way back; the wake-up is posted while m_doneMutex is held, so the hand-over
    // is ordered by that lock alone.
    std::mutex m_doneMutex;
    std::vector<std::pair<quint64, QString>> m_done;
    bool m_deliveryPosted = false;

    // Held while files are written; the state below belongs to whoever holds it.
    std::mutex m_writeMutex;
    QString m_day;
    qint64 m_dayBytes = -1;  // stored bytes of m_day's folder; -1 until counted
    bool m_capNoted = false;
    std::atomic<int> m_index {1};
    std::atomic<int> m_writeCount {0};
};

}  // namespace appshell
