/*
 * Builds the pieces drawn around and over the payment page: an app bar with back and cancel
 * buttons over a title and origin line, a thin progress strip, a spinning loading cover, an error
 * cover with a retry button, and a leave confirmation overlay. The helpers in the anonymous
 * namespace create the glyph buttons, glyph and text labels, and pill button styles, all coloured
 * from ShellTheme::shell(). The widgets decide nothing themselves: the bar, the error panel and
 * the dialog only emit leaveRequested, retryRequested or answered(bool). The dialog answers once
 * and then deletes itself, and every key it receives goes through handleKey.
 */
#include "ui/payment/payment_widgets.h"

#include "ui/icon_font.h"
#include "ui/shell_theme.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace appshell {

namespace {

// The title column centres its two lines inside this fixed height by stretching above and below
// them.
constexpr int kAppBarHeight = 56;

// The text is an icon-font glyph, not words, so the tooltip doubles as the accessible name. The
// radius of 20 px is half the 40 px side, which makes the button a circle. Hover and keyboard
// focus share one highlight, so a focused button stays visible.
QToolButton* iconButton(Icon icon, const QString& tooltip, QWidget* parent)
{
    const ShellTheme& theme = ShellTheme::shell();
    auto* button = new QToolButton(parent);
    button->setText(iconGlyph(icon));
    button->setFont(iconFont(24));
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    button->setCursor(Qt::PointingHandCursor);
    button->setFixedSize(40, 40);
    button->setAutoRaise(true);
    button->setStyleSheet(QStringLiteral("QToolButton { color: %1; border: none; border-radius: 20px; }"
                                         "QToolButton:hover, QToolButton:focus { background: %2; }")
                              .arg(theme.onSurface.name(), theme.primaryContainer.name()));
    return button;
}

// The colour goes through the palette's WindowText rather than a style sheet, so setLocation can
// recolour the security icon later by the same path.
QLabel* iconLabel(Icon icon, int size, const QColor& colour, QWidget* parent)
{
    auto* label = new QLabel(iconGlyph(icon), parent);
    label->setFont(iconFont(size));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    return label;
}

// Sizes are in pixels, not points; bold maps to the DemiBold weight.
QLabel* textLabel(const QString& text, int pixelSize, const QColor& colour, QWidget* parent, bool bold = false)
{
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    if (bold)
        font.setWeight(QFont::DemiBold);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    return label;
}

// Builds a 40 px high pill whose hover and focus background is the base colour lightened by 12
// percent (lighter(112)). The caller picks both the base and the text colour.
QString filledButtonStyle(const QColor& background, const QColor& text)
{
    return QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 20px;"
                          " padding: 0 24px; font-size: 14px; font-weight: 600; min-height: 40px; }"
                          "QPushButton:hover, QPushButton:focus { background: %3; }")
        .arg(background.name(), text.name(), background.lighter(112).name());
}

}  // namespace

// Both buttons emit the same leaveRequested, so the owner cannot tell back from cancel.
PaymentAppBar::PaymentAppBar(const QString& title, QWidget* parent) : QWidget(parent), m_title(title)
{
    const ShellTheme& theme = ShellTheme::shell();
    setObjectName(QStringLiteral("paymentAppBar"));
    setFixedHeight(kAppBarHeight);
    auto* back = iconButton(Icon::back, QStringLiteral("Back"), this);
    back->setObjectName(QStringLiteral("paymentBack"));
    auto* close = iconButton(Icon::close, QStringLiteral("Cancel payment"), this);
    close->setObjectName(QStringLiteral("paymentCancel"));
    m_titleLabel = textLabel(title, 16, theme.onSurface, this, true);
    m_titleLabel->setObjectName(QStringLiteral("paymentTitle"));
    m_titleLabel->setMinimumWidth(40);
    // With an Ignored horizontal policy and a 40 px minimum, the label can shrink below its text
    // width. elide() then cuts the text to whatever width the layout gives, so a long title cannot
    // widen the bar or push the close button out.
    m_titleLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Under the title: where the page really is, with a lock only when the browser checked it.
    m_securityIcon = iconLabel(Icon::warning, 13, theme.error, this);
    m_securityIcon->setObjectName(QStringLiteral("paymentSecurityIcon"));
    m_locationLabel = textLabel(QString(), 12, theme.onSurfaceVariant, this);
    m_locationLabel->setObjectName(QStringLiteral("paymentLocation"));
    m_locationLabel->setMinimumWidth(40);
    m_locationLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* locationRow = new QHBoxLayout;
    locationRow->setSpacing(4);
    locationRow->addWidget(m_securityIcon);
    locationRow->addWidget(m_locationLabel, 1);
    auto* titleColumn = new QVBoxLayout;
    titleColumn->setSpacing(0);
    titleColumn->addStretch(1);
    titleColumn->addWidget(m_titleLabel);
    titleColumn->addLayout(locationRow);
    titleColumn->addStretch(1);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 0, 8, 0);
    layout->setSpacing(8);
    layout->addWidget(back);
    layout->addLayout(titleColumn, 1);
    layout->addWidget(close);
    // Starts in the insecure state with no origin, so the line reads "Not secure" and shows the
    // warning glyph until the view reports a location.
    setLocation(QString(), false);
    connect(back, &QToolButton::clicked, this, &PaymentAppBar::leaveRequested);
    connect(close, &QToolButton::clicked, this, &PaymentAppBar::leaveRequested);
}

// Every call swaps the glyph, colour and tooltip together and then re-elides. Changing only the
// text would leave the icon out of step.
void PaymentAppBar::setLocation(const QString& origin, bool secure)
{
    const ShellTheme& theme = ShellTheme::shell();
    m_location = origin;
    m_secure = secure;
    m_securityIcon->setText(iconGlyph(secure ? Icon::lock : Icon::warning));
    QPalette palette = m_securityIcon->palette();
    palette.setColor(QPalette::WindowText, secure ? theme.primary : theme.error);
    m_securityIcon->setPalette(palette);
    m_securityIcon->setToolTip(secure ? QStringLiteral("Secure connection") : QStringLiteral("Not secure"));
    elide();
}

// Example: secure with origin O shows O; insecure with no origin shows "Not secure"; insecure with
// O shows "Not secure · O".
QString PaymentAppBar::locationText() const
{
    if (m_secure)
        return m_location;
    return m_location.isEmpty() ? QStringLiteral("Not secure") : QStringLiteral("Not secure · ") + m_location;
}

// Cuts from the full strings kept in m_title and locationText(), never from the already shortened
// label text. This is why it can rerun on every resize and location change without losing
// characters.
void PaymentAppBar::elide()
{
    // One line each, cut with an ellipsis; the origin keeps its end (the host's name).
    m_titleLabel->setText(m_titleLabel->fontMetrics().elidedText(m_title, Qt::ElideRight, m_titleLabel->width()));
    m_locationLabel->setText(
        m_locationLabel->fontMetrics().elidedText(locationText(), Qt::ElideLeft, m_locationLabel->width()));
}

void PaymentAppBar::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    elide();
}

// Paints the surface first, then a 1 px divider along the bottom row in a much lighter shade of
// onSurfaceVariant.
void PaymentAppBar::paintEvent(QPaintEvent*)
{
    const ShellTheme& theme = ShellTheme::shell();
    QPainter painter(this);
    painter.fillRect(rect(), theme.surface);
    painter.fillRect(QRect(0, height() - 1, width(), 1), theme.onSurfaceVariant.lighter(260));
}

PaymentProgressLine::PaymentProgressLine(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("paymentProgress"));
    // Three pixels high while the bar is 2.5, so the last half pixel always stays surface colour.
    setFixedHeight(3);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void PaymentProgressLine::setValue(double value)
{
    // Skips the repaint when nothing changed. The exact comparison is enough because the value is
    // only stored here.
    if (value == m_value)
        return;
    m_value = value;
    update();
}

void PaymentProgressLine::paintEvent(QPaintEvent*)
{
    const ShellTheme& theme = ShellTheme::shell();
    QPainter painter(this);
    painter.fillRect(rect(), theme.surface);
    // At 0 (no load) and at 1 (finished) only the background is painted. The line disappears
    // without being hidden, so the layout does not move. Example: at 0.4 on a 500 px width, 200 px
    // of primary is drawn over the primaryContainer track.
    if (m_value <= 0 || m_value >= 1)
        return;
    painter.fillRect(QRectF(0, 0, width(), 2.5), theme.primaryContainer);
    painter.fillRect(QRectF(0, 0, width() * m_value, 2.5), theme.primary);
}

PaymentLoadingPanel::PaymentLoadingPanel(const QString& text, QWidget* parent) : QWidget(parent)
{
    const ShellTheme& theme = ShellTheme::shell();
    setObjectName(QStringLiteral("paymentLoading"));
    // A 16 ms tick advancing 6 degrees turns the spinner once every 60 ticks, about once a second.
    // The timer runs only while the panel is shown.
    m_spin = new QTimer(this);
    m_spin->setInterval(16);
    connect(m_spin, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 6) % 360;
        // Repaints only a 48 px square around the spinner. The arc box is 40 px, from w/2-20 and
        // h/2-76, and the 4 px pen reaches 2 px beyond it. The square from w/2-24 and h/2-80
        // covers it with 2 px to spare, so this rectangle must move with the arc in paintEvent.
        update(QRect(width() / 2 - 24, height() / 2 - 80, 48, 48));
    });
    auto* message = textLabel(text, 16, theme.onSurface, this, true);
    message->setObjectName(QStringLiteral("paymentLoadingText"));
    auto* lock = iconLabel(Icon::lock, 14, theme.onSurfaceVariant, this);
    auto* secured = textLabel(QStringLiteral("Secured · please don’t press back"), 12, theme.onSurfaceVariant, this);
    auto* securedRow = new QHBoxLayout;
    securedRow->setSpacing(4);
    securedRow->addStretch(1);
    securedRow->addWidget(lock);
    securedRow->addWidget(secured);
    securedRow->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->addStretch(1);
    layout->addSpacing(72);  // the spinner is painted above the text
    layout->addWidget(message, 0, Qt::AlignHCenter);
    layout->addSpacing(12);
    layout->addLayout(securedRow);
    layout->addStretch(1);
}

void PaymentLoadingPanel::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Starting on show and stopping on hide means a covered or hidden panel costs no repaints.
    m_spin->start();
}

void PaymentLoadingPanel::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    m_spin->stop();
}

void PaymentLoadingPanel::paintEvent(QPaintEvent*)
{
    const ShellTheme& theme = ShellTheme::shell();
    QPainter painter(this);
    painter.fillRect(rect(), theme.surface);
    painter.setRenderHint(QPainter::Antialiasing);
    // The arc sits at a fixed offset above the centre, outside the layout, which is why the layout
    // reserves space for it.
    const QRectF arc(width() / 2.0 - 20, height() / 2.0 - 76, 40, 40);
    painter.setPen(QPen(theme.primaryContainer, 4));
    painter.drawEllipse(arc);
    painter.setPen(QPen(theme.primary, 4, Qt::SolidLine, Qt::RoundCap));
    // drawArc takes 1/16 degree units. A start angle that grows more negative turns the 100 degree
    // stroke clockwise over the full primaryContainer ring.
    painter.drawArc(arc, -m_angle * 16, 100 * 16);
}

PaymentErrorPanel::PaymentErrorPanel(QWidget* parent) : QWidget(parent)
{
    const ShellTheme& theme = ShellTheme::shell();
    setObjectName(QStringLiteral("paymentError"));
    auto* icon = iconLabel(Icon::errorBadge, 56, theme.error, this);
    auto* heading = textLabel(QStringLiteral("Couldn’t load the payment page"), 20, theme.onSurface, this, true);
    heading->setObjectName(QStringLiteral("paymentErrorTitle"));
    auto* text =
        textLabel(QStringLiteral("Please check your internet connection and try again. No payment has been made yet."),
                  14, theme.onSurfaceVariant, this);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignCenter);
    // A fixed width makes heightForWidth(420) below the height the label really needs.
    text->setFixedWidth(420);
    // Centred in the layout, the label gets its one-line height unless it asks for its lines.
    text->setMinimumHeight(text->heightForWidth(420));
    auto* retry = new QPushButton(QStringLiteral("Try again"), this);
    retry->setObjectName(QStringLiteral("paymentRetry"));
    retry->setCursor(Qt::PointingHandCursor);
    // A 36 px pixmap at a device pixel ratio of 2 is 18 logical pixels, so the 18 px glyph fills
    // it and stays sharp on high-density screens.
    QPixmap glyph(36, 36);
    glyph.setDevicePixelRatio(2.0);
    glyph.fill(Qt::transparent);
    {
        // The painter lives in its own block so painting has ended before the pixmap is turned
        // into the icon.
        QPainter p(&glyph);
        p.setFont(iconFont(18));
        p.setPen(theme.onPrimary);
        p.drawText(QRectF(0, 0, 18, 18), Qt::AlignCenter, iconGlyph(Icon::retry));
    }
    retry->setIcon(QIcon(glyph));
    retry->setStyleSheet(filledButtonStyle(theme.primary, theme.onPrimary));
    // The panel does not reload anything itself; whoever owns it reacts to retryRequested.
    connect(retry, &QPushButton::clicked, this, &PaymentErrorPanel::retryRequested);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 32, 32, 32);
    layout->addStretch(1);
    layout->addWidget(icon, 0, Qt::AlignHCenter);
    layout->addSpacing(16);
    layout->addWidget(heading, 0, Qt::AlignHCenter);
    layout->addSpacing(8);
    layout->addWidget(text, 0, Qt::AlignHCenter);
    layout->addSpacing(24);
    layout->addWidget(retry, 0, Qt::AlignHCenter);
    layout->addStretch(1);
}

void PaymentErrorPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), ShellTheme::shell().surface);
}

// The dialog covers its whole parent with a dim scrim. The card, a fixed 400 px wide, is
// re-centred on every resize.
PaymentLeaveDialog::PaymentLeaveDialog(QWidget* parent) : QWidget(parent)
{
    const ShellTheme& theme = ShellTheme::shell();
    setObjectName(QStringLiteral("paymentLeaveDialog"));
    setFocusPolicy(Qt::StrongFocus);
    m_card = new QWidget(this);
    m_card->setObjectName(QStringLiteral("paymentLeaveCard"));
    m_card->setFixedWidth(400);
    m_card->setAttribute(Qt::WA_StyledBackground);
    // Keeps presses on the card's empty areas from reaching the dialog's mousePressEvent, which
    // would otherwise count them as "Stay".
    m_card->setAttribute(Qt::WA_NoMousePropagation);
    m_card->setStyleSheet(
        QStringLiteral("#paymentLeaveCard { background: %1; border-radius: 20px; }").arg(theme.surface.name()));
    auto* icon = iconLabel(Icon::warning, 32, theme.error, m_card);
    auto* title = textLabel(QStringLiteral("Leave payment?"), 20, theme.onSurface, m_card, true);
    auto* text = textLabel(
        QStringLiteral("Going back now may cancel your payment in progress. Do you really want to leave this page?"),
        14, theme.onSurfaceVariant, m_card);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignCenter);
    auto* stay = m_stay = new QPushButton(QStringLiteral("Stay"), m_card);
    stay->setObjectName(QStringLiteral("paymentStay"));
    stay->setStyleSheet(filledButtonStyle(theme.surface, theme.primary));
    auto* leave = m_leave = new QPushButton(QStringLiteral("Leave"), m_card);
    leave->setObjectName(QStringLiteral("paymentLeave"));
    // Both buttons share the surface background, so only the text colour sets Leave, in the error
    // colour, apart from Stay.
    leave->setStyleSheet(filledButtonStyle(theme.surface, theme.error));
    for (QPushButton* button : {stay, leave})
        button->setCursor(Qt::PointingHandCursor);
    connect(stay, &QPushButton::clicked, this, [this] { answer(false); });
    // Both buttons go through answer(), so a second click after the first answer is dropped.
    connect(leave, &QPushButton::clicked, this, [this] { answer(true); });
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(stay);
    buttons->addStretch(1);
    buttons->addWidget(leave);
    auto* layout = new QVBoxLayout(m_card);
    layout->setContentsMargins(24, 24, 24, 16);
    layout->addWidget(icon, 0, Qt::AlignHCenter);
    layout->addSpacing(12);
    layout->addWidget(title, 0, Qt::AlignHCenter);
    layout->addSpacing(12);
    layout->addWidget(text);
    layout->addSpacing(20);
    layout->addLayout(buttons);
    // Stay is the safe answer: Enter or Space on a fresh dialog keeps the payment.
    setFocusProxy(stay);
    setTabOrder(stay, leave);
}

// Keys, button clicks and a click on the scrim can all arrive before the deferred deletion runs.
// m_answered makes answered fire only once. deleteLater rather than delete, because answer() runs
// inside this widget's own event handlers and its buttons' signals. The object therefore stays
// valid while receivers of answered run.
void PaymentLeaveDialog::answer(bool leave)
{
    if (m_answered)
        return;
    m_answered = true;
    hide();
    deleteLater();
    Q_EMIT answered(leave);
}

void PaymentLeaveDialog::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // A black scrim at alpha 110 of 255 dims the layer beneath without hiding it.
    painter.fillRect(rect(), QColor(0, 0, 0, 110));
}

bool PaymentLeaveDialog::leaveChosen() const
{
    // The focused button when the window has the input, else the one chosen with the keys.
    if (m_leave->hasFocus())
        return true;
    if (m_stay->hasFocus())
        return false;
    return m_leaveChosen;
}

// Ignores the direction: with two buttons, Tab and Backtab both move to the other one.
bool PaymentLeaveDialog::focusNextPrevChild(bool)
{
    // Tab stays between the two buttons.
    return handleKey(Qt::Key_Tab);
}

// Public so the owner can pass keys on when the focus lies outside the dialog.
bool PaymentLeaveDialog::handleKey(int key)
{
    switch (key) {
    case Qt::Key_Escape: answer(false); return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space: answer(leaveChosen()); return true;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        // Toggles from leaveChosen() rather than from m_leaveChosen, so Tab moves on from the
        // button that really has the focus. Example: on a fresh dialog Stay has focus, so Tab
        // chooses and focuses Leave, and Enter then answers true.
        m_leaveChosen = !leaveChosen();
        (m_leaveChosen ? m_leave : m_stay)->setFocus(Qt::TabFocusReason);
        return true;
    default: return false;
    }
}

bool PaymentLeaveDialog::event(QEvent* event)
{
    // Tab would otherwise move the focus out of the dialog, to the page below.
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (event->type() == QEvent::ShortcutOverride) {
            // Accepting ShortcutOverride for these keys makes Qt deliver them as a KeyPress here
            // instead of firing a shortcut elsewhere. Enter and Space are not overridden and reach
            // handleKey through their KeyPress.
            if (key == Qt::Key_Escape || key == Qt::Key_Tab || key == Qt::Key_Backtab) {
                event->accept();
                return true;
            }
        } else if (handleKey(key)) {
            return true;
        }
    }
    // Keys that handleKey does not claim, and all other events, keep the default handling.
    return QWidget::event(event);
}

void PaymentLeaveDialog::mousePressEvent(QMouseEvent* event)
{
    // A click beside the card dismisses the dialog, which counts as no.
    QWidget::mousePressEvent(event);
    answer(false);
}

void PaymentLeaveDialog::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The width is fixed, so adjustSize only lets the height follow the card's layout before
    // centring. Example: a 1000×700 dialog with a 400×260 card moves the card to (300, 220).
    m_card->adjustSize();
    m_card->move((width() - m_card->width()) / 2, (height() - m_card->height()) / 2);
}

}  // namespace appshell
