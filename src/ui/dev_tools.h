// The browser's developer tools for the main view, for web developers (APPSHELL_DEVTOOLS=1):
// F12 or Ctrl+Shift+I opens them in a window of their own, on the page the view shows.
#pragma once

#include <QObject>
#include <QPointer>
#include <functional>

class QWebEnginePage;
class QWebEngineView;
class QWidget;

namespace appshell {

class DevTools : public QObject {
    Q_OBJECT
public:
    // `page`: the page to inspect now (null while there is none). The shortcuts live on `window`.
    DevTools(QWidget* window, std::function<QWebEnginePage*()> page);
    ~DevTools() override;

    // Opens the tools (or brings their window forward) for the current page.
    void open();

private:
    std::function<QWebEnginePage*()> m_page;
    QPointer<QWebEngineView> m_view;
};

}  // namespace appshell
