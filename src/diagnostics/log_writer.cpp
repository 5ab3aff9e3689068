#include "diagnostics/log_writer.h"

#include "common/errors.h"
#include "common/file_util.h"
#include "common/logger.h"
#include "services/crypto_service.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

namespace appshell {

namespace {
qint64 storedBytes(const QString& dayDir)
{
    qint64 total = 0;
    for (QDirIterator it(dayDir, QDir::Files | QDir::Hidden | QDir::NoSymLinks); it.hasNext();) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}
}  // namespace

LogWriter::LogWriter(CryptoService& crypto, qint64 dayCap) : m_crypto(crypto), m_dayCap(dayCap) {}

QFuture<QString> LogWriter::write(QString text, QString day)
{
    return enqueue([this, text = std::move(text), day = std::move(day)] { return writeLines(text, day); });
}

QFuture<QString> LogWriter::run(std::function<QString()> task) { return enqueue(std::move(task)); }

QFuture<QString> LogWriter::enqueue(std::function<QString()> work)
{
    return m_worker.run([work = std::move(work)]() -> QString {
        try {
            return work();
        } catch (...) {
            return errorTextQ(std::current_exception());
        }
    });
}

void LogWriter::writeNow(const QString& text, const QString& day)
{
    // A crash inside a write, on the worker's own thread: the batch it was writing is lost anyway.
    if (m_worker.onWorkerThread())
        return;
    m_worker.runNow([&] { writeLines(text, day); });
}

QString LogWriter::writeLines(const QString& text, const QString& day)
{
    if (text.isEmpty() || m_root.isEmpty())
        return {};
    try {
        if (day != m_day) {
            // The index restarts at 1 for every day (and every run).
            m_day = day;
            m_index = 1;
            m_dayBytes = -1;
            m_capNoted = false;
        }
        const QString dayDir = QDir(m_root).filePath(day);
        if (!QDir().mkpath(dayDir))
            throw IoError(QStringLiteral("Cannot create folder '") + dayDir + QStringLiteral("'"));
        if (m_dayBytes < 0)
            m_dayBytes = storedBytes(dayDir);
        if (m_dayBytes >= m_dayCap) {
            // A runaway source cannot fill the disk: the rest of the day is dropped, and the
            // log says so once.
            if (m_capNoted)
                return {};
            m_capNoted = true;
            const QString notice =
                formatLogLine(QLatin1StringView("LogStore"), LogLevel::warn,
                              QStringLiteral("This day's log files reached %1 MiB; later lines of the day are not kept")
                                  .arg(double(m_dayCap) / (1024 * 1024), 0, 'g', 3));
            appendToDay((notice + u'\n').toUtf8(), dayDir);
            return {};
        }
        QString batch = text;
        if (m_lostBatches > 0)
            batch.prepend(formatLogLine(QLatin1StringView("LogStore"), LogLevel::warn,
                                        QStringLiteral("%1 batch(es) of log lines before this one were lost: %2")
                                            .arg(m_lostBatches)
                                            .arg(m_lostBecause))
                          + u'\n');
        appendToDay(batch.toUtf8(), dayDir);
        m_lostBatches = 0;
        m_lostBecause.clear();
        return {};
    } catch (...) {
        // The lines of this batch are lost (the files written before are untouched: every write
        // replaces a file whole); the next batch written says so.
        ++m_lostBatches;
        m_lostBecause = errorTextQ(std::current_exception());
        return m_lostBecause;
    }
}

void LogWriter::appendToDay(const QByteArray& utf8, const QString& dayDir)
{
    for (;; ++m_index) {
        const QString path = QDir(dayDir).filePath(QStringLiteral("a%1.bin").arg(m_index.load()));
        const QFileInfo info(path);
        QByteArray plain;
        qint64 oldSize = 0;
        if (info.exists()) {
            if (!info.isFile() || info.size() > kFileSizeLimit)
                continue;
            try {
                // Strict: a file that is not our UTF-8 text is not ours to extend.
                plain = m_crypto.decryptString(QString::fromLatin1(readFile(path))).toUtf8();
            } catch (...) {
                // A file we cannot read is never overwritten: move on to the next index.
                continue;
            }
            oldSize = info.size();
        }
        plain += utf8;
        const QByteArray stored = m_crypto.encryptBytes(plain);
        writeFileAtomic(path, stored);
        m_dayBytes += stored.size() - oldSize;
        ++m_writeCount;
        return;
    }
}

}  // namespace appshell
