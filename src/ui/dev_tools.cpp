#include "ui/dev_tools.h"

#include "common/logger.h"

#include <QCoreApplication>
#include <QShortcut>
#include <QWebEnginePage>
#include <QWebEngineView>

namespace appshell {

namespace {
const Logger kLog("AppShell");
}  // namespace

DevTools::DevTools(QWidget* window, std::function<QWebEnginePage*()> page) : QObject(window), m_page(std::move(page))
{
    // Application-wide: the keys reach the window's shortcuts even while the web view has the focus.
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_F12), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_I)}) {
        auto* shortcut = new QShortcut(keys, window);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, &DevTools::open);
    }
}

DevTools::~DevTools()
{
    if (m_view)
        delete m_view.data();
}

void DevTools::open()
{
    QWebEnginePage* inspected = m_page ? m_page() : nullptr;
    if (!inspected)
        return;
    if (!m_view) {
        // A window of its own (no parent): it must not cover the page it inspects.
        m_view = new QWebEngineView();
        m_view->setAttribute(Qt::WA_DeleteOnClose);
        m_view->setWindowTitle(QCoreApplication::applicationName() + QStringLiteral(" developer tools"));
        m_view->resize(1000, 700);
        auto* toolsPage = new QWebEnginePage(inspected->profile(), m_view);
        m_view->setPage(toolsPage);
        kLog.info(QStringLiteral("Developer tools opened"));
    }
    // The view may have been made anew (an error phase, Try Again): follow the current page.
    if (m_view->page()->inspectedPage() != inspected)
        m_view->page()->setInspectedPage(inspected);
    m_view->show();
    m_view->raise();
    m_view->activateWindow();
}

}  // namespace appshell
