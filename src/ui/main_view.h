// The main web view as a browser widget: made on the shell's profile with the settings the
// shell's pages run with, and the input that means "back" (Alt+Left, the mouse's back button).
#pragma once

#include "ui/shell_web_page.h"

#include <QObject>
#include <functional>

class QWebEngineProfile;
class QWebEngineView;
class QWidget;

namespace appshell {

struct MainView {
    QWebEngineView* view = nullptr;
    ShellWebPage* page = nullptr;  // the view's child
};

// Makes the view as a child of `parent` with its page on `profile`; nothing loads yet.
MainView makeMainView(QWebEngineProfile* profile, QWidget* parent, ShellWebPage::OwnOrigins ownOrigins,
                      ShellWebPage::CertificateCheck certificateCheck);

// Turns the back inputs of a view into one call of `back`, and keeps them from the page. Watches
// the view and, once it appears, the render widget that receives the input.
class BackInput : public QObject {
public:
    BackInput(QWebEngineView* view, std::function<void()> back);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWebEngineView* m_view;  // the filter's parent
    std::function<void()> m_back;
};

}  // namespace appshell
