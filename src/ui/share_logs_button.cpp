/*
 * A flat button that runs a supplied share function as a detached coroutine, with a spinning arc
 * and "Preparing…" in place of its icon and label while the share runs. onPressed sets the busy
 * state and starts share(). share() awaits the function, shows a snack bar for "no logs" or an
 * error, and clears the busy state. m_busy is the only re-entry gate. Painting is fully custom,
 * and sizeHint reserves the wider of the two labels, so switching label does not resize the
 * button.
 */
#include "ui/share_logs_button.h"

#include "common/errors.h"
#include "diagnostics/task.h"
#include "ui/icon_font.h"
#include "ui/shell_theme.h"
#include "ui/snack_bar.h"

#include <QPainter>
#include <QPointer>
#include <QTimer>

namespace appshell {

namespace {
const QString kLabel = QStringLiteral("Share logs");
const QString kBusyLabel = QStringLiteral("Preparing…");
constexpr int kIconSize = 18;
constexpr int kSpinnerSize = 16;
}  // namespace

ShareLogsButton::ShareLogsButton(ShareFunction share, QWidget* parent) : QPushButton(parent), m_share(std::move(share))
{
    setObjectName(QStringLiteral("shareLogsButton"));
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setText(kLabel);
    setAccessibleName(kLabel);
    m_spin = new QTimer(this);
    m_spin->setInterval(16);
    // At 12 degrees every 16 ms the spinner turns once every 30 ticks, about twice a second. The
    // timer runs only while busy.
    connect(m_spin, &QTimer::timeout, this, [this] {
        m_spinAngle = (m_spinAngle + 12) % 360;
        update();
    });
    connect(this, &QPushButton::clicked, this, &ShareLogsButton::onPressed);
}

void ShareLogsButton::onPressed()
{
    // A second press while a share runs is ignored: the button is disabled, and the guard
    // covers clicks queued before the state change was painted.
    if (m_busy)
        return;
    setBusy(true);
    startDetached(share());
}

QCoro::Task<> ShareLogsButton::share()
{
    // Becomes null if the button is destroyed while the share is awaited; every use after the
    // await checks it.
    QPointer<ShareLogsButton> self(this);
    // A copy: the button may go while the archive is made.
    ShareFunction run = m_share;
    QString message;
    try {
        const bool shared = co_await run();
        if (!shared)
            message = QStringLiteral("No logs available to share.");
    } catch (...) {
        // Any exception becomes a snack bar message rather than escaping the detached task.
        message = QStringLiteral("Could not share logs: ") + errorTextQ(std::current_exception());
    }
    // A destroyed button is left alone. A hidden one leaves its busy state but drops the message
    // instead of showing a snack bar.
    if (!self || !self->isVisible()) {
        if (self)
            self->setBusy(false);
        co_return;
    }
    // An empty message means the share succeeded, and nothing is shown.
    if (!message.isEmpty())
        SnackBar::show(self->window(), message, 4000);
    self->setBusy(false);
}

void ShareLogsButton::setBusy(bool busy)
{
    m_busy = busy;
    setEnabled(!busy);
    setText(busy ? kBusyLabel : kLabel);
    if (busy)
        m_spin->start();
    else
        m_spin->stop();
    updateGeometry();
    update();
}

QSize ShareLogsButton::sizeHint() const
{
    QFontMetrics fm(font());
    const int textWidth = std::max(fm.horizontalAdvance(kLabel), fm.horizontalAdvance(kBusyLabel));
    // Left padding 12, icon 18, gap 8, the wider label, right padding 16. Example: a 90 px label
    // gives 144 px. The height is at least 40.
    return {12 + kIconSize + 8 + textWidth + 16, std::max(40, fm.height() + 16)};
}

void ShareLogsButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ShellTheme& theme = ShellTheme::shell();
    const QColor colour = theme.onSurfaceVariant;
    if (underMouse() && isEnabled()) {
        QColor hover = colour;
        hover.setAlphaF(0.08f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(hover);
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), height() / 2.0, height() / 2.0);
    }
    const QString label = text();
    QFontMetrics fm(font());
    const int contentWidth = kIconSize + 8 + fm.horizontalAdvance(label);
    // Centres the icon and the current label as one block. The text can shift between states, but
    // the width from sizeHint stays put.
    const int x0 = (width() - contentWidth) / 2;
    const QRectF iconBox(x0, (height() - kIconSize) / 2.0, kIconSize, kIconSize);
    if (m_busy) {
        const QRectF spinner = QRectF(0, 0, kSpinnerSize, kSpinnerSize)
                                   .translated(iconBox.center() - QPointF(kSpinnerSize / 2.0, kSpinnerSize / 2.0));
        QPen pen(colour, 2);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        // A 270 degree arc leaves a gap, and a start angle that grows more negative turns it
        // clockwise.
        painter.drawArc(spinner.adjusted(1, 1, -1, -1), -m_spinAngle * 16, 270 * 16);
    } else {
        painter.setFont(iconFont(kIconSize));
        painter.setPen(colour);
        painter.drawText(iconBox, Qt::AlignCenter, iconGlyph(Icon::shareLogs));
    }
    painter.setFont(font());
    painter.setPen(colour);
    painter.drawText(QRectF(iconBox.right() + 8, 0, width(), height()), Qt::AlignVCenter | Qt::AlignLeft, label);
}

}  // namespace appshell
