// The browser's own downloads for one profile: a link with `download`, a response sent as an
// attachment, a file type the browser cannot show. Without a handler the engine cancels every
// one of them; with this one each goes into the user's download folder under a name that never
// replaces a file (common/download_names.h), its progress shows in a snack bar, and its end
// too: "Open" for a finished file, the reason for one that failed or was cancelled.
//
// One per profile, made by whoever makes the profile's views and owns its window: the main
// view's profile is attached by WebViewHost; a profile of its own for other views (payment
// layers) gets its own BrowserDownloads from whoever creates that profile. Destroying it stops
// the handling of new downloads and the display of running ones (the engine finishes them).
// The page's DOWNLOAD_FILE and SAVE_FILE_TO_DOWNLOADS are bridge actions and do not pass here.
#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>

class QWebEngineDownloadRequest;
class QWebEngineProfile;
class QWidget;

namespace appshell {

class SnackBar;

class BrowserDownloads : public QObject {
    Q_OBJECT
public:
    // Hands a finished file to the desktop (the UrlLauncher); false when nothing took it.
    using OpenFile = std::function<bool(const QUrl& file)>;

    // `window` shows the snack bars (none: downloads still land, silently); `folder` is where
    // files go (empty: the user's download folder, made when missing).
    BrowserDownloads(QWebEngineProfile* profile, QWidget* window, OpenFile openFile, QString folder = {},
                     QObject* parent = nullptr);
    ~BrowserDownloads() override;

    QString folder() const { return m_folder; }

Q_SIGNALS:
    // A download has ended: `path` is where it went, `outcome` is "completed", "cancelled" or
    // "failed: <reason>".
    void ended(const QString& path, const QString& outcome);

private:
    // One download, across the request objects the engine makes for it (a resumed download
    // comes back as a new request with the same id).
    struct Running {
        QString path;  // where it goes; reserved until it ends
        QPointer<QWebEngineDownloadRequest> request;
        QPointer<SnackBar> bar;  // its progress, while the user has not closed it
        int percent = -1;        // the figure the bar shows
    };

    void onRequested(QWebEngineDownloadRequest* request);
    void follow(QWebEngineDownloadRequest* request);
    void onProgress(quint32 id);
    void onStateChanged(quint32 id);
    void end(quint32 id, const QString& outcome, const QString& message);

    QPointer<QWidget> m_window;
    OpenFile m_openFile;
    QString m_folder;
    QHash<quint32, Running> m_running;
};

}  // namespace appshell
