#include "ui/browser_downloads.h"

#include "common/download_names.h"
#include "common/errors.h"
#include "common/logger.h"
#include "common/url_text.h"
#include "ui/snack_bar.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWidget>
#include <algorithm>

namespace appshell {

namespace {
const Logger kLog("Downloads");

// Long enough to reach for "Open"; a failure stays as long, so it is read.
constexpr int kEndShownMs = 8000;

QString pathOf(const QWebEngineDownloadRequest* request)
{
    return QDir(request->downloadDirectory()).filePath(request->downloadFileName());
}

QString progressText(const QWebEngineDownloadRequest* request, int percent)
{
    const QString head = QStringLiteral("Downloading ") + request->downloadFileName() + QStringLiteral("… ");
    if (percent >= 0)
        return head + QString::number(percent) + u'%';
    return head + QLocale::system().formattedDataSize(request->receivedBytes());
}
}  // namespace

BrowserDownloads::BrowserDownloads(QWebEngineProfile* profile, QWidget* window, OpenFile openFile, QString folder,
                                   QObject* parent)
    : QObject(parent), m_window(window), m_openFile(std::move(openFile)),
      m_folder(folder.isEmpty() ? userDownloadFolder() : std::move(folder))
{
    if (profile)
        connect(profile, &QWebEngineProfile::downloadRequested, this, &BrowserDownloads::onRequested);
}

BrowserDownloads::~BrowserDownloads() = default;

void BrowserDownloads::onRequested(QWebEngineDownloadRequest* request)
{
    const QString name = safeDownloadName(request->suggestedFileName());
    QString path;
    try {
        if (m_folder.isEmpty())
            throw IoError("The desktop names no download folder");
        if (!QDir().mkpath(m_folder))
            throw IoError(QStringLiteral("Cannot create the download folder %1").arg(m_folder));
        path = freeDownloadPath(m_folder, name, m_reserved);
    } catch (...) {
        const QString reason = errorTextQ(std::current_exception());
        kLog.error(QStringLiteral("Download refused: ") + name + QStringLiteral(": ") + reason);
        request->cancel();
        if (m_window)
            SnackBar::show(m_window, QStringLiteral("Download failed: ") + name + QStringLiteral(" (") + reason + u')',
                           kEndShownMs);
        Q_EMIT ended(QString(), QStringLiteral("failed: ") + reason);
        return;
    }
    const QFileInfo target(path);
    request->setDownloadDirectory(target.absolutePath());
    request->setDownloadFileName(target.fileName());
    m_reserved.insert(path);
    kLog.info(QStringLiteral("Download started: ") + target.fileName() + QStringLiteral(" from ")
              + urlForLog(request->url()));

    connect(request, &QWebEngineDownloadRequest::receivedBytesChanged, this, [this, request] { onProgress(request); });
    connect(request, &QWebEngineDownloadRequest::totalBytesChanged, this, [this, request] { onProgress(request); });
    connect(request, &QWebEngineDownloadRequest::isFinishedChanged, this, [this, request] { onFinished(request); });
    connect(request, &QObject::destroyed, this, [this, request] { m_progress.remove(request); });
    request->accept();

    if (!m_window)
        return;
    SnackBar* bar = SnackBar::show(m_window, progressText(request, -1), 0);
    QPointer<QWebEngineDownloadRequest> running(request);
    bar->setAction(QStringLiteral("Cancel"), [running] {
        if (running && !running->isFinished())
            running->cancel();
    });
    m_progress.insert(request, Shown {bar, -1});
}

void BrowserDownloads::onProgress(QWebEngineDownloadRequest* request)
{
    const auto shown = m_progress.find(request);
    // A snack bar the user closed, or that another message replaced, is not brought back.
    if (shown == m_progress.end() || !shown->bar || request->isFinished())
        return;
    const qint64 total = request->totalBytes();
    const int percent = total > 0 ? int(std::clamp<qint64>(request->receivedBytes() * 100 / total, 0, 100)) : -1;
    // Redrawn when the figure changes, not on every chunk.
    if (percent >= 0 && percent == shown->percent)
        return;
    shown->percent = percent;
    shown->bar->setText(progressText(request, percent));
}

void BrowserDownloads::onFinished(QWebEngineDownloadRequest* request)
{
    if (!request->isFinished())
        return;
    const QString path = pathOf(request);
    const QString name = request->downloadFileName();
    m_reserved.remove(path);
    const Shown shown = m_progress.take(request);
    QString outcome;
    QString message;
    switch (request->state()) {
    case QWebEngineDownloadRequest::DownloadCompleted:
        outcome = QStringLiteral("completed");
        message = QStringLiteral("Downloaded ") + name;
        kLog.info(QStringLiteral("Download finished: ") + path + QStringLiteral(" (")
                  + QString::number(request->receivedBytes()) + QStringLiteral(" bytes)"));
        break;
    case QWebEngineDownloadRequest::DownloadCancelled:
        outcome = QStringLiteral("cancelled");
        message = QStringLiteral("Download cancelled: ") + name;
        kLog.info(QStringLiteral("Download cancelled: ") + name);
        break;
    default:
        outcome = QStringLiteral("failed: ") + request->interruptReasonString();
        message =
            QStringLiteral("Download failed: ") + name + QStringLiteral(" (") + request->interruptReasonString() + u')';
        kLog.warn(QStringLiteral("Download failed: ") + name + QStringLiteral(": ") + request->interruptReasonString());
        break;
    }
    // The end replaces this download's progress, and shows even when the user closed that.
    if (m_window) {
        SnackBar* bar = SnackBar::show(m_window, message, kEndShownMs);
        if (request->state() == QWebEngineDownloadRequest::DownloadCompleted && bar) {
            QPointer<BrowserDownloads> self(this);
            bar->setAction(QStringLiteral("Open"), [self, path, name] {
                if (!self)
                    return;
                if (!self->m_openFile || !self->m_openFile(QUrl::fromLocalFile(path))) {
                    kLog.warn(QStringLiteral("Nothing opened the downloaded file ") + name);
                    if (self->m_window)
                        SnackBar::show(self->m_window, QStringLiteral("Could not open ") + name);
                }
            });
        }
    } else if (shown.bar) {
        shown.bar->deleteLater();
    }
    Q_EMIT ended(path, outcome);
}

}  // namespace appshell
