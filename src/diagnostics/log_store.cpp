#include "diagnostics/log_store.h"

#include "common/errors.h"
#include "common/settings.h"
#include "diagnostics/zip_writer.h"
#include "platform/url_launcher.h"
#include "services/crypto_service.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QThread>

namespace appshell {

namespace {
const QString kLogFolder = QStringLiteral("k9m2x7f4");
}

LogStore::LogStore(Options options, QObject* parent)
    : QObject(parent), m_options(std::move(options)),
      m_writer(std::make_unique<LogWriter>(*m_options.crypto, m_options.dayCap))
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] { requestFlush(); });
}

// Runs what the writer still holds; lines still in the buffer are not written.
LogStore::~LogStore() = default;

LogStore& LogStore::instance()
{
    // Never destroyed: lines may be logged until the very end of the process. Created by the
    // capture hooks on the main thread, whose event loop schedules the writes.
    static LogStore* store = new LogStore(Options {
        .appSupportDir = {},
        .crypto = new CryptoService(settings::cryptoPassphrase()),
    });
    return *store;
}

QString LogStore::dayFolderName(const QDate& date)
{
    return QStringLiteral("%1%2%3")
        .arg(date.year() % 100, 2, 10, QLatin1Char('0'))
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.day(), 2, 10, QLatin1Char('0'));
}

QDateTime LogStore::now() const { return m_options.now ? m_options.now() : QDateTime::currentDateTime(); }

qint64 LogStore::pending() const
{
    std::lock_guard lock(m_lock);
    return m_pending;
}

QString LogStore::day() const
{
    std::lock_guard lock(m_lock);
    return m_day;
}

void LogStore::checkDay()
{
    // Runs on every append: a local date costs a time-zone conversion, so it is only worked
    // out again when the clock leaves the current day.
    const qint64 ms = m_options.now ? m_options.now().toMSecsSinceEpoch() : QDateTime::currentMSecsSinceEpoch();
    if (ms >= m_dayStartMs && ms < m_dayEndMs)
        return;
    const QDate date = QDateTime::fromMSecsSinceEpoch(ms).date();
    m_dayStartMs = QDateTime(date, QTime(0, 0)).toMSecsSinceEpoch();
    m_dayEndMs = QDateTime(date.addDays(1), QTime(0, 0)).toMSecsSinceEpoch();
    // The writer starts again at a1.bin when the day of its batches changes.
    m_day = dayFolderName(date);
}

void LogStore::append(const QString& line)
{
    {
        std::lock_guard lock(m_lock);
        if (!m_open && m_pending >= kCapBeforeOpen)
            return;
        checkDay();
        m_buffer += line;
        m_buffer += u'\n';
        m_pending += line.size() + 1;
        if (!m_open)
            return;
    }
    if (QThread::currentThread() == thread()) {
        scheduleWrite();
    } else if (!m_scheduleQueued.exchange(true)) {
        // The timer belongs to the store's thread: that thread decides, once for a burst.
        QMetaObject::invokeMethod(this, "scheduleWrite", Qt::QueuedConnection);
    }
}

void LogStore::scheduleWrite()
{
    m_scheduleQueued = false;
    if (pending() < kFlushThreshold)
        m_timer.start(m_options.debounce);
    else
        requestFlush();
}

QCoro::Task<> LogStore::open()
{
    if (m_open)
        co_return;
    const QString base = m_options.appSupportDir.isEmpty() ? settings::appSupportDir() : m_options.appSupportDir;
    const QString root = QDir(base).filePath(kLogFolder);
    if (!QDir().mkpath(root))
        throw IoError(QStringLiteral("Cannot create the log folder '") + root + QStringLiteral("'"));
    m_root = root;
    m_writer->setRoot(root);
    {
        std::lock_guard lock(m_lock);
        checkDay();
        m_open = true;
    }
    if (pending() > 0)
        requestFlush();
    try {
        prune(m_root, now());
    } catch (...) {
    }
}

void LogStore::prune(const QString& root, const QDateTime& now)
{
    if (root.isEmpty() || !QFileInfo(root).isDir())
        return;
    const QDateTime cutoff = now.addMSecs(-kRetentionDays * 24 * 3600 * 1000);
    const QFileInfoList entries = QDir(root).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        if (name.size() != 6)
            continue;
        bool ok = false;
        name.toInt(&ok);
        if (!ok)
            continue;
        const int year = name.mid(0, 2).toInt() + 2000;
        const int month = name.mid(2, 2).toInt();
        const int day = name.mid(4, 2).toInt();
        if (month < 1 || month > 12 || day < 1 || day > 31)
            continue;
        // Day numbers past the month's end roll over into the next month (30 February is
        // 2 March), as a calendar date built from year, month and day does.
        const QDate date = QDate(year, month, 1).addDays(day - 1);
        if (QDateTime(date, QTime(0, 0)) < cutoff)
            QDir(entry.absoluteFilePath()).removeRecursively();
    }
}

void LogStore::requestFlush()
{
    // The hand-over runs from the event loop, never inside the append that asked for it.
    if (m_flushQueued.exchange(true))
        return;
    QMetaObject::invokeMethod(this, "startFlush", Qt::QueuedConnection);
}

LogStore::Batch LogStore::takeBuffer()
{
    std::lock_guard lock(m_lock);
    m_pending = 0;
    return Batch {std::exchange(m_buffer, QString()), m_day};
}

void LogStore::startFlush()
{
    m_flushQueued = false;
    if (!m_open || pending() == 0)
        return;
    m_timer.stop();
    Batch batch = takeBuffer();
    m_writer->write(std::move(batch.text), std::move(batch.day));
}

QCoro::Task<QString> LogStore::flush()
{
    if (!m_open)
        co_return QString();
    m_timer.stop();
    // An empty batch still waits for the batches queued before it.
    Batch batch = takeBuffer();
    QFuture<QString> done = m_writer->write(std::move(batch.text), std::move(batch.day));
    co_return co_await done;
}

QCoro::Task<> LogStore::written()
{
    QFuture<QString> done = m_writer->run([] { return QString(); });
    co_await done;
}

void LogStore::flushSync()
{
    if (!m_open)
        return;
    if (QThread::currentThread() == thread())
        m_timer.stop();
    const Batch batch = takeBuffer();
    m_writer->writeNow(batch.text, batch.day);
}

namespace {
void revealArchive(const QString& zipFailure, const QString& temp, UrlLauncher& launcher)
{
    if (!zipFailure.isEmpty())
        throw IoError(zipFailure);
    if (!launcher.showFolder(temp))
        throw IoError(QStringLiteral("The desktop did not open the folder '") + temp
                      + QStringLiteral("' that holds logs.zip"));
}
}  // namespace

QCoro::Task<bool> LogStore::shareLogs(UrlLauncher& launcher)
{
    co_await flush();
    if (!m_open || !QFileInfo(m_root).isDir())
        co_return false;
    bool anyFile = false;
    for (QDirIterator it(m_root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();) {
        it.next();
        anyFile = true;
        break;
    }
    if (!anyFile)
        co_return false;
    const QString temp = m_options.tempDir ? m_options.tempDir() : settings::tempDir();
    if (temp.isEmpty())
        throw IoError("Unable to get temporary directory");
    // Zipping a full log takes seconds: on the writer's thread, after the writes queued before.
    // (Futures are named before co_await: GCC 12 destroys temporaries of a co_await expression
    // twice, a lambda's captures among them.)
    QFuture<QString> zipped = m_writer->run([root = m_root, temp] {
        zipFolderPrivate(root, QDir(temp).filePath(QStringLiteral("logs.zip")));
        return QString();
    });
    const QString failure = co_await zipped;
    revealArchive(failure, temp, launcher);
    co_return true;
}

}  // namespace appshell
