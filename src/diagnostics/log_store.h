// The encrypted rolling log: one folder per day, numbered files rolled at 512 KiB, pruned after
// 14 days. append() only buffers; a debounce timer, a size threshold or an explicit flush write.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>

namespace appshell {

class CryptoService;
class UrlLauncher;

class LogStore : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kFileSizeLimit = 524'287;   // bytes of the stored Base64 file
    static constexpr qint64 kCapBeforeOpen = 65'536;    // `pending` units while not open
    static constexpr qint64 kFlushThreshold = 32'768;   // `pending` units that flush at once
    static constexpr qint64 kRetentionDays = 14;

    struct Options {
        QString appSupportDir;                         // the log folder goes under it
        CryptoService* crypto = nullptr;
        // The local clock; empty means the system clock (with a fast path for the day check).
        std::function<QDateTime()> now;
        std::chrono::milliseconds debounce {5000};
        std::function<QString()> tempDir;              // for logs.zip; default: the system's
        UrlLauncher* launcher = nullptr;               // default: UrlLauncher::instance()
    };

    explicit LogStore(Options options, QObject* parent = nullptr);
    ~LogStore() override;
    static LogStore& instance();

    QCoro::Task<> open();
    void append(const QString& line);
    QCoro::Task<> flush();
    // Starts a flush from the event loop without waiting for it (never inside the caller).
    void requestFlush();
    // Writes the buffer now, on the calling thread. Used on an orderly end (window closed,
    // SIGTERM/SIGINT, EXIT_APP), where the process must not end with lines in the buffer.
    void flushSync();
    // Zips the log folder into <temp>/logs.zip and reveals it; false when there is nothing.
    QCoro::Task<bool> shareLogs();

    bool isOpen() const { return m_open; }
    QString root() const { return m_root; }
    qint64 pending() const { return m_pending; }
    int index() const { return m_index; }
    QString day() const { return m_day; }
    // How many times the buffer was written to disk (for diagnostics and tests).
    int writeCount() const { return m_writeCount; }

    // Day folder name for a local date: yymmdd.
    static QString dayFolderName(const QDate& date);
    // Deletes day folders whose date lies more than 14 days before `now`.
    static void prune(const QString& root, const QDateTime& now);

private:
    void checkDay();
    QDateTime now() const;
    void writeBuffer();

    Options m_options;
    bool m_open = false;
    QString m_root;
    QString m_day;
    // The current day folder holds for local times in [m_dayStartMs, m_dayEndMs).
    qint64 m_dayStartMs = 0;
    qint64 m_dayEndMs = 0;
    int m_index = 1;
    QString m_buffer;
    qint64 m_pending = 0;
    QTimer m_timer;
    bool m_flushing = false;
    bool m_flushAgain = false;
    bool m_flushQueued = false;
    int m_writeCount = 0;
};

}  // namespace appshell
