#include "diagnostics/log_store.h"

#include "common/errors.h"
#include "common/file_util.h"
#include "common/settings.h"
#include "diagnostics/zip_writer.h"
#include "platform/url_launcher.h"
#include "services/crypto_service.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace appshell {

namespace {
const QString kLogFolder = QStringLiteral("k9m2x7f4");
}

LogStore::LogStore(Options options, QObject* parent) : QObject(parent), m_options(std::move(options))
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] { requestFlush(); });
}

LogStore::~LogStore() = default;

LogStore& LogStore::instance()
{
    // Never destroyed: lines may be logged until the very end of the process.
    static LogStore* store = new LogStore(Options {
        .appSupportDir = {},
        .crypto = &CryptoService::instance(),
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

QDateTime LogStore::now() const
{
    return m_options.now ? m_options.now() : QDateTime::currentDateTime();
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
    const QString today = dayFolderName(date);
    if (today != m_day) {
        m_day = today;
        m_index = 1;
    }
}

void LogStore::append(const QString& line)
{
    if (!m_open && m_pending >= kCapBeforeOpen)
        return;
    checkDay();
    m_buffer += line;
    m_buffer += u'\n';
    m_pending += line.size() + 1;
    if (!m_open)
        return;
    if (m_pending < kFlushThreshold) {
        m_timer.start(m_options.debounce);
    } else {
        requestFlush();
    }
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
    checkDay();
    m_open = true;
    if (m_pending > 0)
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
    // The write runs from the event loop, never inside the append that asked for it, so that
    // logging never waits for the disk.
    if (m_flushQueued)
        return;
    m_flushQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_flushQueued = false;
            flushSync();
        },
        Qt::QueuedConnection);
}

QCoro::Task<> LogStore::flush()
{
    flushSync();
    co_return;
}

void LogStore::flushSync()
{
    if (!m_open || m_pending == 0)
        return;
    if (m_flushing) {
        m_flushAgain = true;
        return;
    }
    m_flushing = true;
    m_timer.stop();
    do {
        m_flushAgain = false;
        writeBuffer();
    } while (m_flushAgain && m_pending > 0);
    m_flushing = false;
}

void LogStore::writeBuffer()
{
    const QString text = std::exchange(m_buffer, QString());
    m_pending = 0;
    ++m_writeCount;
    try {
        const QString dayDir = QDir(m_root).filePath(m_day);
        if (!QDir().mkpath(dayDir))
            return;
        CryptoService& crypto = *m_options.crypto;
        for (;; ++m_index) {
            const QString path = QDir(dayDir).filePath(QStringLiteral("a%1.bin").arg(m_index));
            const QFileInfo info(path);
            QByteArray plain;
            if (info.exists()) {
                if (!info.isFile() || info.size() > kFileSizeLimit)
                    continue;
                try {
                    plain = crypto.decryptBytes(readFile(path));
                } catch (...) {
                    // A file we cannot read is never overwritten: move on to the next index.
                    continue;
                }
            }
            plain += text.toUtf8();
            writeFileAtomic(path, crypto.encryptBytes(plain));
            return;
        }
    } catch (...) {
        // The lines of this flush are lost; later lines go to later flushes.
    }
}

QCoro::Task<bool> LogStore::shareLogs()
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
    const QString archive = QDir(temp).filePath(QStringLiteral("logs.zip"));
    // Built under a private name and renamed into place: on a shared temp folder another user's
    // file or link at "logs.zip" is replaced, never written through.
    const QString staging = siblingTempPath(archive);
    try {
        zipFolder(m_root, staging);
    } catch (...) {
        QFile::remove(staging);
        throw;
    }
    QFile::remove(archive);
    if (::rename(QFile::encodeName(staging).constData(), QFile::encodeName(archive).constData()) != 0) {
        QFile::remove(staging);
        throw IoError(QStringLiteral("Cannot write '") + archive + QStringLiteral("'"));
    }
    UrlLauncher& launcher = m_options.launcher ? *m_options.launcher : UrlLauncher::instance();
    launcher.launch(QUrl::fromLocalFile(temp), UrlLauncher::Mode::externalApplication);
    co_return true;
}

}  // namespace appshell
