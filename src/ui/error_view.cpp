/*
 * Builds the full-window error page: a painted round badge, a bold title, a selectable
 * word-wrapped message, a rounded "Try Again" button and a share-logs control, stacked in one
 * centred column. A click on the button is re-emitted as retryRequested, and the share control
 * runs the function handed to the constructor. The theme is read once in the constructor for the
 * message palette and button style, and again on every paint for the badge and background.
 */
#include "ui/error_view.h"

#include "ui/icon_font.h"
#include "ui/share_logs_button.h"
#include "ui/shell_theme.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace appshell {

namespace {

// The round badge with the error icon.
class ErrorBadge : public QWidget {
public:
    // Fixed at 64×64 so that drawEllipse(rect()) in paintEvent draws a circle, whatever space the
    // layout offers.
    explicit ErrorBadge(QWidget* parent) : QWidget(parent) { setFixedSize(64, 64); }

protected:
    // When the icon font is missing, iconGlyph returns an empty string and only the coloured
    // circle is drawn.
    void paintEvent(QPaintEvent*) override
    {
        const ShellTheme& theme = ShellTheme::shell();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(theme.errorContainer);
        painter.drawEllipse(rect());
        painter.setFont(iconFont(32));
        painter.setPen(theme.onErrorContainer);
        painter.drawText(rect(), Qt::AlignCenter, iconGlyph(Icon::errorBadge));
    }
};

}  // namespace

ErrorView::ErrorView(ShareLogsButton::ShareFunction shareLogs, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("errorView"));
    const ShellTheme& theme = ShellTheme::shell();

    auto* badge = new ErrorBadge(this);
    auto* title = new QLabel(QStringLiteral("Something went wrong"), this);
    title->setObjectName(QStringLiteral("errorTitle"));
    QFont titleFont = title->font();
    titleFont.setPixelSize(22);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    title->setAlignment(Qt::AlignCenter);

    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("errorMessage"));
    m_message->setWordWrap(true);
    m_message->setAlignment(Qt::AlignCenter);
    // A fixed width gives word wrap a width to break at and stops a long message from widening the
    // column.
    m_message->setFixedWidth(440);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPalette messagePalette = m_message->palette();
    messagePalette.setColor(QPalette::WindowText, theme.onSurfaceVariant);
    m_message->setPalette(messagePalette);
    QFont messageFont = m_message->font();
    messageFont.setPixelSize(14);
    m_message->setFont(messageFont);

    m_retry = new QPushButton(this);
    m_retry->setObjectName(QStringLiteral("tryAgainButton"));
    m_retry->setText(QStringLiteral("Try Again"));
    m_retry->setCursor(Qt::PointingHandCursor);
    m_retry->setMinimumHeight(40);
    // The icon comes from the icon font, drawn into a pixmap once.
    QPixmap icon(36, 36);
    // 36×36 device pixels at a ratio of 2.0 make 18×18 logical pixels, which is why the glyph is
    // drawn into an 18×18 rectangle with an 18 px font.
    icon.setDevicePixelRatio(2.0);
    icon.fill(Qt::transparent);
    {
        QPainter p(&icon);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.setFont(iconFont(18));
        p.setPen(theme.onPrimary);
        p.drawText(QRectF(0, 0, 18, 18), Qt::AlignCenter, iconGlyph(Icon::retry));
    }
    m_retry->setIcon(QIcon(icon));
    // The 20 px radius is half of the 40 px minimum height, which rounds the ends. The hover
    // colour is lighter(112), the primary colour made 12 % lighter.
    m_retry->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 20px;"
                                          " padding: 0 24px 0 16px; font-size: 14px; font-weight: 600; }"
                                          "QPushButton:hover { background: %3; }")
                               .arg(theme.primary.name(), theme.onPrimary.name(), theme.primary.lighter(112).name()));
    // Signal to signal: the click is passed on as retryRequested without any handling here.
    connect(m_retry, &QPushButton::clicked, this, &ErrorView::retryRequested);

    m_share = new ShareLogsButton(std::move(shareLogs), this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 32, 32, 32);
    layout->addStretch(1);
    layout->addWidget(badge, 0, Qt::AlignHCenter);
    layout->addSpacing(20);
    layout->addWidget(title, 0, Qt::AlignHCenter);
    layout->addSpacing(12);
    layout->addWidget(m_message, 0, Qt::AlignHCenter);
    layout->addSpacing(24);
    layout->addWidget(m_retry, 0, Qt::AlignHCenter);
    layout->addSpacing(8);
    layout->addWidget(m_share, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    // Starts the view with the generic hint instead of an empty label.
    setMessage({});
}

void ErrorView::setMessage(const QString& message)
{
    m_message->setText(message.isEmpty() ? QStringLiteral("Please check your connection and try again.") : message);
}

// Returns what the label shows. After setMessage with an empty text, this is the hint, not an
// empty string.
QString ErrorView::message() const { return m_message->text(); }

// Fills the whole widget with the surface colour on every paint, so nothing behind the view shows
// through.
void ErrorView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), ShellTheme::shell().surface);
}

}  // namespace appshell
