/*
 * Shows a short message in a rounded box near the bottom of a top-level window, with at most one
 * such box per window. The static show() closes the box that current() finds by its object name,
 * builds a new one, places it and starts a single-shot timer that deletes it. The box watches its
 * window's events so that it is placed again on resize and stays above widgets added later. An
 * optional trailing button runs its callback once and closes the box.
 */
#include "ui/snack_bar.h"

#include "ui/shell_theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>

namespace appshell {

namespace {
constexpr const char* kObjectName = "appshellSnackBar";
}

SnackBar::SnackBar(QWidget* window) : QWidget(window)
{
    setObjectName(QLatin1String(kObjectName));
    setAttribute(Qt::WA_StyledBackground, false);
    const ShellTheme& theme = ShellTheme::shell();
    m_label = new QLabel(this);
    m_label->setWordWrap(true);
    QPalette p = m_label->palette();
    p.setColor(QPalette::WindowText, theme.onInverseSurface);
    m_label->setPalette(p);
    auto* layout = new QHBoxLayout(this);
    // The 16 px left and right margins are the 32 that place() takes from the label's width.
    layout->setContentsMargins(16, 14, 16, 14);
    layout->addWidget(m_label);
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &QObject::deleteLater);
    window->installEventFilter(this);
}

SnackBar* SnackBar::current(QWidget* window)
{
    if (!window)
        return nullptr;
    // Only a direct child with this name counts. show() and triggerAction() clear the name of a
    // closing box, so it stops counting while its deletion is pending.
    return window->findChild<SnackBar*>(QLatin1String(kObjectName), Qt::FindDirectChildrenOnly);
}

SnackBar* SnackBar::show(QWidget* window, const QString& text, int durationMs)
{
    if (!window)
        return nullptr;
    // The box is always a child of the top-level window, so any widget inside the window finds and
    // replaces the same box.
    window = window->window();
    if (SnackBar* old = current(window)) {
        old->setObjectName(QString());
        old->hide();
        old->deleteLater();
    }
    auto* bar = new SnackBar(window);
    bar->m_label->setText(text);
    bar->place();
    bar->QWidget::show();
    bar->raise();
    // A duration of zero or less never starts the timer, so the box stays until it is replaced or
    // its action runs.
    if (durationMs > 0)
        bar->m_timer->start(durationMs);
    return bar;
}

QString SnackBar::text() const { return m_label->text(); }

void SnackBar::setText(const QString& text)
{
    if (m_label->text() == text)
        return;
    m_label->setText(text);
    place();
}

void SnackBar::setAction(const QString& label, std::function<void()> onClick)
{
    if (!m_action) {
        m_action = new QPushButton(this);
        m_action->setFlat(true);
        m_action->setCursor(Qt::PointingHandCursor);
        QPalette p = m_action->palette();
        p.setColor(QPalette::ButtonText, ShellTheme::shell().primaryContainer);
        m_action->setPalette(p);
        QFont font = m_action->font();
        font.setBold(true);
        m_action->setFont(font);
        static_cast<QHBoxLayout*>(layout())->addWidget(m_action);
        connect(m_action, &QPushButton::clicked, this, &SnackBar::triggerAction);
    }
    m_action->setText(label);
    m_onAction = std::move(onClick);
    place();
}

QString SnackBar::actionText() const { return m_action ? m_action->text() : QString(); }

void SnackBar::triggerAction()
{
    // Closed first: the action may show the next snack bar.
    std::function<void()> onClick = std::move(m_onAction);
    m_onAction = nullptr;
    // With the name cleared, a show() made by the action does not find this closing box.
    setObjectName(QString());
    hide();
    deleteLater();
    if (onClick)
        onClick();
}

void SnackBar::place()
{
    QWidget* window = parentWidget();
    // For example, in a window 400 px wide the box is 368 px wide, its label is 336 px wide
    // without an action, and the box sits at x = 16.
    const int width = std::min(560, window->width() - 32);
    const int actionWidth = m_action ? m_action->sizeHint().width() + 8 : 0;
    m_label->setFixedWidth(width - 32 - actionWidth);
    adjustSize();
    setFixedWidth(width);
    move((window->width() - width) / 2, window->height() - height() - 24);
}

bool SnackBar::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        place();
    if (watched == parentWidget() && event->type() == QEvent::ChildAdded)
        QTimer::singleShot(0, this, [this] { raise(); });
    return QWidget::eventFilter(watched, event);
}

void SnackBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 4, 4);
    painter.fillPath(path, ShellTheme::shell().inverseSurface);
}

}  // namespace appshell
