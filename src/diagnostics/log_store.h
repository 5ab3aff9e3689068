// The encrypted rolling log: one folder per day, numbered files rolled at 512 KiB, at most 32 MiB
// a day, pruned after 14 days. append() only buffers, from any thread; a debounce timer, a size
// threshold or an explicit flush hand the buffer to the store's writer thread, which encrypts and
// writes batches in order. Zipping for "Share logs" runs on that thread too.
#pragma once

#include "diagnostics/log_writer.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace appshell {

class CryptoService;
class UrlLauncher;

class LogStore : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kFileSizeLimit = LogWriter::kFileSizeLimit;
    static constexpr qint64 kDayCap = LogWriter::kDayCap;
    static constexpr qint64 kCapBeforeOpen = 65'536;   // `pending` units while not open
    static constexpr qint64 kFlushThreshold = 32'768;  // `pending` units that flush at once
    static constexpr qint64 kRetentionDays = 14;

    struct Options {
        QString appSupportDir;  // the log folder goes under it
        CryptoService* crypto = nullptr;
        // The local clock; empty means the system clock (with a fast path for the day check).
        std::function<QDateTime()> now;
        std::chrono::milliseconds debounce {5000};
        std::function<QString()> tempDir;  // for logs.zip; default: the system's
        qint64 dayCap = kDayCap;           // bytes of stored files per day folder
    };

    explicit LogStore(Options options, QObject* parent = nullptr);
    ~LogStore() override;
    // The process's store, made by the first call (the capture hooks make it, on the main
    // thread, before anything else is built). It is the one object reached through a static:
    // Qt's message handler and the terminate handler are C callbacks with no other way to it.
    // Its key comes from the build's passphrase; the composition root shares its CryptoService.
    static LogStore& instance();

    QCoro::Task<> open();
    // Any thread. Lines of one thread keep their order.
    void append(const QString& line);
    // Completes when the buffer and everything handed over before are on disk. Gives the text of
    // the failure when the buffer could not be written (a full disk: its lines are lost, the
    // files written before stay whole, and the next write that succeeds notes the loss), empty
    // otherwise.
    QCoro::Task<QString> flush();
    // Completes when everything handed to the writer so far is on disk; the buffer stays.
    QCoro::Task<> written();
    // Any thread: starts a flush from the event loop without waiting for it (never inside the
    // caller).
    void requestFlush();
    // Writes the buffer and whatever the writer still holds now, on the calling thread. Used on
    // an orderly end (window closed, SIGTERM/SIGINT, EXIT_APP, a crash report), where the process
    // must not end with lines in memory.
    void flushSync();
    // Zips the log folder into <temp>/logs.zip (mode 0600) and reveals it through `launcher`;
    // false when there is nothing. Throws when the archive cannot be made or the desktop would
    // not open its folder. The launcher must outlive the call.
    QCoro::Task<bool> shareLogs(UrlLauncher& launcher);

    CryptoService& crypto() const { return *m_options.crypto; }

    bool isOpen() const { return m_open.load(); }
    QString root() const { return m_root; }
    qint64 pending() const;
    int index() const { return m_writer->index(); }
    QString day() const;
    // How many batches reached the disk (for diagnostics and tests).
    int writeCount() const { return m_writer->writeCount(); }

    // Day folder name for a local date: yymmdd.
    static QString dayFolderName(const QDate& date);
    // Deletes day folders whose date lies more than 14 days before `now`.
    static void prune(const QString& root, const QDateTime& now);

private:
    struct Batch {
        QString text;
        QString day;
    };

    // The caller holds m_lock.
    void checkDay();
    QDateTime now() const;
    Batch takeBuffer();
    // On the store's thread: restarts the debounce or flushes, as the buffer's size says.
    Q_INVOKABLE void scheduleWrite();
    Q_INVOKABLE void startFlush();

    Options m_options;
    std::atomic_bool m_open = false;
    QString m_root;
    std::unique_ptr<LogWriter> m_writer;

    mutable std::mutex m_lock;  // the buffer and the day, appended to from any thread
    QString m_day;
    // The current day folder holds for local times in [m_dayStartMs, m_dayEndMs).
    qint64 m_dayStartMs = 0;
    qint64 m_dayEndMs = 0;
    QString m_buffer;
    qint64 m_pending = 0;

    QTimer m_timer;
    std::atomic_bool m_flushQueued = false;
    std::atomic_bool m_scheduleQueued = false;
};

}  // namespace appshell
