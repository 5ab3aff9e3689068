#include "ui/main_view.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWebEngineSettings>
#include <QWebEngineView>

namespace appshell {

MainView makeMainView(QWebEngineProfile* profile, QWidget* parent, ShellWebPage::OwnOrigins ownOrigins,
                      ShellWebPage::CertificateCheck certificateCheck)
{
    auto* view = new QWebEngineView(parent);
    auto* page = new ShellWebPage(profile, std::move(ownOrigins), view);
    page->setCertificateCheck(std::move(certificateCheck));
    QWebEngineSettings* s = page->settings();
    s->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
    // Windows only on a user's click (the browser's popup blocker); ShellWebPage opens none itself.
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    s->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, true);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
    s->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
    s->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    // A URL of a scheme the browser does not know (smb:, the app's own, ...) is dropped, whoever
    // asks and whether or not a user clicked: the page opens such links with LAUNCH_URL.
    s->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
    page->setBackgroundColor(Qt::transparent);
    view->setContextMenuPolicy(Qt::NoContextMenu);
    view->setPage(page);
    return MainView {view, page};
}

BackInput::BackInput(QWebEngineView* view, std::function<void()> back)
    : QObject(view), m_view(view), m_back(std::move(back))
{
    view->installEventFilter(this);
}

bool BackInput::eventFilter(QObject* watched, QEvent* event)
{
    // The view's render widget (focus proxy) receives the input; it appears after the first load.
    if (watched == m_view && event->type() == QEvent::ChildAdded) {
        if (QWidget* proxy = m_view->focusProxy())
            proxy->installEventFilter(this);
    }
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent*>(event)->button() == Qt::BackButton) {
            if (event->type() == QEvent::MouseButtonPress)
                m_back();
            return true;
        }
        break;
    case QEvent::ShortcutOverride:
    case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Left && key->modifiers() == Qt::AltModifier) {
            if (event->type() == QEvent::KeyPress)
                m_back();
            event->accept();
            return true;
        }
        break;
    }
    default: break;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace appshell
