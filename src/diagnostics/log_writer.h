// The one writer of the log store's files: a thread of its own (an OrderedWorker) that encrypts
// and writes batches of lines (and runs other file work, such as zipping the folder) in the order
// they were queued, so that the event loop never waits for the disk.
#pragma once

#include "common/ordered_worker.h"

#include <QFuture>
#include <QString>
#include <atomic>
#include <functional>

namespace appshell {

class CryptoService;

// Its jobs run on one OrderedWorker (common/ordered_worker.h); its futures are made, finished
// and dropped on the thread that created the writer.
class LogWriter {
public:
    static constexpr qint64 kFileSizeLimit = 524'287;      // bytes of a stored Base64 file
    static constexpr qint64 kDayCap = 32LL * 1024 * 1024;  // bytes of stored files per day folder

    LogWriter(CryptoService& crypto, qint64 dayCap = kDayCap);

    // The log folder. Set once, before anything is queued.
    void setRoot(const QString& root) { m_root = root; }

    // Queues `text` for the day folder `day` (yymmdd). The future finishes once it is written
    // (or dropped); its result is empty, or the text of the failure that lost it (a full disk).
    // The next batch that is written then starts with a line that says how many were lost and
    // why: the files already written are never touched by a failed write.
    QFuture<QString> write(QString text, QString day);
    // Queues a task that runs after everything queued before it; the future carries its result
    // (an exception becomes its text).
    QFuture<QString> run(std::function<QString()> task);
    // Writes everything queued and then `text`, on the calling thread, before returning. From the
    // writer's own thread (a crash inside a write) it does nothing.
    void writeNow(const QString& text, const QString& day);

    int index() const { return m_index.load(); }
    int writeCount() const { return m_writeCount.load(); }

private:
    // The job's result, or the text of the exception it threw: a failed write never fails the
    // store's flush.
    QFuture<QString> enqueue(std::function<QString()> work);
    // Empty, or the text of the failure that lost the batch.
    QString writeLines(const QString& text, const QString& day);
    void appendToDay(const QByteArray& utf8, const QString& dayDir);

    CryptoService& m_crypto;
    const qint64 m_dayCap;
    QString m_root;

    // Belongs to whoever runs the worker's jobs (one at a time).
    QString m_day;
    qint64 m_dayBytes = -1;  // stored bytes of m_day's folder; -1 until counted
    bool m_capNoted = false;
    int m_lostBatches = 0;  // batches lost to failed writes since the last one written
    QString m_lostBecause;  // the last of those failures
    std::atomic<int> m_index {1};
    std::atomic<int> m_writeCount {0};

    // Declared last: its end runs what is still queued, while the state above still exists.
    OrderedWorker m_worker;
};

}  // namespace appshell
