#include "ui/browser_downloads.h"

#include "common/download_names.h"
#include "common/errors.h"
#include "common/logger.h"
#include "common/url_text.h"
#include "ui/snack_bar.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QMetaEnum>
#include <QSet>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWidget>
#include <algorithm>

namespace appshell {

namespace {
const Logger kLog("Downloads");

// Long enough to reach for "Open"; a failure stays as long, so it is read.
constexpr int kEndShownMs = 8000;

// Why an interrupted download failed. The engine's own text is used for the reasons it knows;
// for the rest (a body shorter than announced among them) it says "canceled by the user", which
// would be wrong, so those get the text of their group.
QString failureReason(const QWebEngineDownloadRequest* request)
{
    const int reason = int(request->interruptReason());
    if (QWebEngineDownloadRequest::staticMetaObject
            .enumerator(QWebEngineDownloadRequest::staticMetaObject.indexOfEnumerator("DownloadInterruptReason"))
            .valueToKey(reason))
        return request->interruptReasonString();
    if (reason < 20)
        return QStringLiteral("The file could not be written");
    if (reason < 30)
        return QStringLiteral("Network error");
    if (reason < 40)
        return QStringLiteral("The server ended the transfer early");
    return QStringLiteral("Interrupted (reason %1)").arg(reason);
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

BrowserDownloads::~BrowserDownloads()
{
    // A progress snack bar stays until replaced: it must not outlive the handler that updates it.
    for (const Running& running : std::as_const(m_running))
        if (running.bar)
            running.bar->deleteLater();
}

void BrowserDownloads::onRequested(QWebEngineDownloadRequest* request)
{
    const quint32 id = request->id();
    if (const auto known = m_running.find(id); known != m_running.end()) {
        // The engine resumes the download it knows by this id: same file, same display.
        if (known->request && known->request != request)
            known->request->disconnect(this);
        const QFileInfo target(known->path);
        request->setDownloadDirectory(target.absolutePath());
        request->setDownloadFileName(target.fileName());
        known->request = request;
        follow(request);
        request->accept();
        return;
    }

    const QString name = safeDownloadName(request->suggestedFileName());
    QString path;
    try {
        if (m_folder.isEmpty())
            throw IoError("The desktop names no download folder");
        if (!QDir().mkpath(m_folder))
            throw IoError(QStringLiteral("Cannot create the download folder %1").arg(m_folder));
        QSet<QString> reserved;
        for (const Running& running : std::as_const(m_running))
            reserved.insert(running.path);
        path = freeDownloadPath(m_folder, name, reserved);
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
    kLog.info(QStringLiteral("Download started: ") + target.fileName() + QStringLiteral(" from ")
              + urlForLog(request->url()));
    Running running {.path = path, .request = request};
    if (m_window) {
        running.bar = SnackBar::show(m_window, progressText(request, -1), 0);
        // The snack bar belongs to the window and may outlive this object.
        running.bar->setAction(QStringLiteral("Cancel"), [self = QPointer<BrowserDownloads>(this), id] {
            if (!self)
                return;
            const auto it = self->m_running.constFind(id);
            if (it != self->m_running.constEnd() && it->request)
                it->request->cancel();
        });
    }
    m_running.insert(id, running);
    follow(request);
    request->accept();
}

void BrowserDownloads::follow(QWebEngineDownloadRequest* request)
{
    const quint32 id = request->id();
    connect(request, &QWebEngineDownloadRequest::receivedBytesChanged, this, [this, id] { onProgress(id); });
    connect(request, &QWebEngineDownloadRequest::totalBytesChanged, this, [this, id] { onProgress(id); });
    connect(request, &QWebEngineDownloadRequest::stateChanged, this, [this, id] { onStateChanged(id); });
}

void BrowserDownloads::onProgress(quint32 id)
{
    const auto running = m_running.find(id);
    // A snack bar the user closed, or that another message replaced, is not brought back.
    if (running == m_running.end() || !running->bar || !running->request)
        return;
    const QWebEngineDownloadRequest* request = running->request;
    const qint64 total = request->totalBytes();
    const int percent = total > 0 ? int(std::clamp<qint64>(request->receivedBytes() * 100 / total, 0, 100)) : -1;
    // Redrawn when the figure changes, not on every chunk.
    if (percent >= 0 && percent == running->percent)
        return;
    running->percent = percent;
    running->bar->setText(progressText(request, percent));
}

void BrowserDownloads::onStateChanged(quint32 id)
{
    const auto running = m_running.constFind(id);
    if (running == m_running.constEnd() || !running->request)
        return;
    QWebEngineDownloadRequest* request = running->request;
    const QString name = request->downloadFileName();
    switch (request->state()) {
    case QWebEngineDownloadRequest::DownloadCompleted:
        kLog.info(QStringLiteral("Download finished: ") + running->path + QStringLiteral(" (")
                  + QString::number(request->receivedBytes()) + QStringLiteral(" bytes)"));
        end(id, QStringLiteral("completed"), QStringLiteral("Downloaded ") + name);
        break;
    case QWebEngineDownloadRequest::DownloadCancelled:
        kLog.info(QStringLiteral("Download cancelled: ") + name);
        end(id, QStringLiteral("cancelled"), QStringLiteral("Download cancelled: ") + name);
        break;
    case QWebEngineDownloadRequest::DownloadInterrupted: {
        // The engine would keep an interrupted download (and its partial file) for a resume that
        // nothing here offers: it ends as failed, and the partial file goes with the cancel.
        const QString reason = failureReason(request);
        kLog.warn(QStringLiteral("Download failed: ") + name + QStringLiteral(": ") + reason);
        end(id, QStringLiteral("failed: ") + reason,
            QStringLiteral("Download failed: ") + name + QStringLiteral(" (") + reason + u')');
        request->cancel();
        break;
    }
    default: break;
    }
}

void BrowserDownloads::end(quint32 id, const QString& outcome, const QString& message)
{
    const Running running = m_running.take(id);
    if (running.request)
        running.request->disconnect(this);
    // The end replaces this download's progress, and shows even when the user closed that.
    if (m_window) {
        SnackBar* bar = SnackBar::show(m_window, message, kEndShownMs);
        if (outcome == QLatin1String("completed") && bar) {
            const QString path = running.path;
            QPointer<BrowserDownloads> self(this);
            bar->setAction(QStringLiteral("Open"), [self, path] {
                if (!self)
                    return;
                if (!self->m_openFile || !self->m_openFile(QUrl::fromLocalFile(path))) {
                    kLog.warn(QStringLiteral("Nothing opened the downloaded file ") + QFileInfo(path).fileName());
                    if (self->m_window)
                        SnackBar::show(self->m_window, QStringLiteral("Could not open ") + QFileInfo(path).fileName());
                }
            });
        }
    }
    Q_EMIT ended(running.path, outcome);
}

}  // namespace appshell
