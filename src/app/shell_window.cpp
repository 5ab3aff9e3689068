/*
 * Builds the shell's placeholder main window: a centred status label in the theme's seed colour, a
 * boot banner logged on the first show, and a services-ready flag that also updates the label.
 */
#include "app/shell_window.h"

#include "app/logger.h"

#include <QLabel>
#include <QPalette>

namespace appshell {

namespace {
// The theme's seed colour.
constexpr QColor kSeedColour(33, 150, 243);
}

ShellWindow::ShellWindow(QWidget* parent) : QMainWindow(parent)
{
    setWindowTitle(QString());
    resize(1280, 800);
    m_status = new QLabel(QStringLiteral("Starting…"), this);
    m_status->setAlignment(Qt::AlignCenter);
    QPalette palette = m_status->palette();
    palette.setColor(QPalette::WindowText, kSeedColour);
    m_status->setPalette(palette);
    setCentralWidget(m_status);
}

void ShellWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // showEvent runs on every show, so the flag keeps the banner to the first one.
    if (!m_booted) {
        m_booted = true;
        Logger("AppShell").banner(QStringLiteral("_boot()"));
    }
}

void ShellWindow::setServicesReady(bool ready)
{
    m_servicesReady = ready;
    if (ready)
        m_status->setText(QStringLiteral("Services ready"));
}

}  // namespace appshell
