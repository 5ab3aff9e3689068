/*
 * Paints the loading layer, driven by four QVariantAnimations and three timers that the first show
 * starts. The progress animation runs 0..1 over kProgressMs and is shaped by progressCurve. The
 * status timer rotates the lines with a cross-fade, and the help timer adds a share-logs button.
 * The minimum timer or setServicesReady fades in the logo, bar and status. After the first show,
 * setReady(true) calls startExit, which stops everything and freezes content visibility. It then
 * runs one exit animation whose value drives the bar fill, the logo flip and the layer fade, and
 * finished is emitted at its end.
 */
#include "ui/loading_overlay.h"

#include "common/settings.h"
#include "ui/icon_font.h"
#include "ui/share_logs_button.h"
#include "ui/shell_theme.h"

#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>
#include <cmath>

namespace appshell {

namespace {

constexpr double kLogoSize = 120;
constexpr double kLogoRadius = 26.4;
constexpr double kBarWidth = 200;
constexpr double kBarHeight = 4;
constexpr double kBackCircle = 112;
// Where the exit's parts run, as fractions of the 1.1 s animation.
constexpr double kFlipEnd = 0.55;
// The flip ends at 0.55 × 1100 = 605 ms and the fade starts at 0.60 × 1100 = 660 ms, so the two
// never overlap.
constexpr double kFadeStart = 0.60;

// The input is clamped, so the exit value divided by kFlipEnd, which reaches 1/0.55 ≈ 1.82, gives
// 1 from 605 ms on: bar full, logo turned.
double easeOutCubicSpline(double t)
{
    // The cubic curve (0.215, 0.61, 0.355, 1.0).
    static const QEasingCurve curve = [] {
        QEasingCurve c(QEasingCurve::BezierSpline);
        c.addCubicBezierSegment(QPointF(0.215, 0.61), QPointF(0.355, 1.0), QPointF(1, 1));
        return c;
    }();
    return curve.valueForProgress(std::clamp(t, 0.0, 1.0));
}

// A symmetric ease-in-out, so an input of 0.5 gives 0.5. It drives the layer's fade-out.
double easeInOutSpline(double t)
{
    static const QEasingCurve curve = [] {
        QEasingCurve c(QEasingCurve::BezierSpline);
        c.addCubicBezierSegment(QPointF(0.42, 0.0), QPointF(0.58, 1.0), QPointF(1, 1));
        return c;
    }();
    return curve.valueForProgress(std::clamp(t, 0.0, 1.0));
}

}  // namespace

LoadingOverlay::LoadingOverlay(ShareLogsButton::ShareFunction shareLogs, QWidget* parent)
    : QWidget(parent), m_shareLogs(std::move(shareLogs))
{
    setObjectName(QStringLiteral("loadingOverlay"));
    m_logo.load(settings::assetsDir() + QStringLiteral("/splash_logo.png"));

    m_progress.setStartValue(0.0);
    m_progress.setEndValue(1.0);
    m_progress.setDuration(kProgressMs);
    // The bar creeps: repaint only its own strip, and only when it has grown by a pixel. Painting
    // the whole window at the animation rate would take the event loop from the page loading
    // behind the overlay.
    connect(&m_progress, &QVariantAnimation::valueChanged, this, [this] {
        // The bar creeps to about 0.95 × 200 = 190 px over 25 s, so there are at most about 190
        // repaints, each of the strip widened by 2 px to cover the antialiased ends.
        const int width = int(barValue() * kBarWidth);
        if (width == m_paintedBarWidth)
            return;
        m_paintedBarWidth = width;
        update(barRect().toAlignedRect().adjusted(-2, -2, 2, 2));
    });

    m_statusFade.setStartValue(0.0);
    m_statusFade.setEndValue(1.0);
    m_statusFade.setDuration(kFadeMs);
    connect(&m_statusFade, &QVariantAnimation::valueChanged, this,
            [this] { update(statusRect().toAlignedRect().adjusted(0, -2, 0, 2)); });

    m_contentFade.setStartValue(0.0);
    m_contentFade.setEndValue(1.0);
    m_contentFade.setDuration(kFadeMs);
    // The help button is a child widget, not painted by paintEvent, so its opacity is set here
    // through its effect, as content opacity times layer opacity.
    connect(&m_contentFade, &QVariantAnimation::valueChanged, this, [this] {
        if (m_help)
            static_cast<QGraphicsOpacityEffect*>(m_help->graphicsEffect())
                ->setOpacity(contentOpacity() * overlayOpacity());
        update();
    });

    m_exit.setStartValue(0.0);
    m_exit.setEndValue(1.0);
    m_exit.setDuration(kExitMs);
    connect(&m_exit, &QVariantAnimation::valueChanged, this, [this] {
        if (m_help)
            static_cast<QGraphicsOpacityEffect*>(m_help->graphicsEffect())
                ->setOpacity(contentOpacity() * overlayOpacity());
        update();
    });
    connect(&m_exit, &QVariantAnimation::finished, this, &LoadingOverlay::finished);

    m_statusTimer.setInterval(kStatusMs);
    connect(&m_statusTimer, &QTimer::timeout, this, [this] {
        // The old index is kept for the cross-fade, and the new one wraps: with four lines, index
        // 3 goes back to 0.
        m_previousStatus = m_statusIndex;
        m_statusIndex = (m_statusIndex + 1) % int(statusLines().size());
        // Stopping first restarts the fade from 0 even if the previous one is still running.
        m_statusFade.stop();
        m_statusFade.start();
    });
    m_helpTimer.setSingleShot(true);
    m_helpTimer.setInterval(kHelpMs);
    connect(&m_helpTimer, &QTimer::timeout, this, &LoadingOverlay::showHelp);
    m_minimumTimer.setSingleShot(true);
    m_minimumTimer.setInterval(kMinimumMs);
    connect(&m_minimumTimer, &QTimer::timeout, this, &LoadingOverlay::onMinimumElapsed);
}

QStringList LoadingOverlay::statusLines()
{
    return {QStringLiteral("Preparing things…"), QStringLiteral("Setting things up…"),
            QStringLiteral("Loading resources…"), QStringLiteral("Almost there…")};
}

// 1 − e^(−3t) creeps and never reaches 1. For example, t = 0.5 gives 1 − e^(−1.5) ≈ 0.78, and t =
// 1 gives 1 − e^(−3) ≈ 0.95.
double LoadingOverlay::progressCurve(double t) { return 1.0 - std::exp(-3.0 * std::clamp(t, 0.0, 1.0)); }

void LoadingOverlay::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // A later hide and show does not restart the animations or timers.
    if (m_started)
        return;
    m_started = true;
    m_progress.start();
    m_statusTimer.start();
    m_helpTimer.start();
    m_minimumTimer.start();
    // "Ready" arrived before the first show. The exit starts as soon as the overlay appears.
    if (m_ready)
        startExit();
}

void LoadingOverlay::setReady(bool ready)
{
    m_ready = ready;
    // Before the first show, only the flag is stored, and showEvent acts on it. A second call
    // during the exit does nothing.
    if (ready && m_started && !m_exiting)
        startExit();
}

void LoadingOverlay::setServicesReady(bool ready)
{
    // The fade runs only on the change from hidden to visible. Later calls, or a call while
    // already visible, only repaint.
    const bool wasVisible = contentVisible();
    m_servicesReady = ready;
    if (!wasVisible && contentVisible() && !m_exiting)
        m_contentFade.start();
    update();
}

void LoadingOverlay::onMinimumElapsed()
{
    const bool wasVisible = contentVisible();
    m_minTimeElapsed = true;
    if (!wasVisible && contentVisible() && !m_exiting)
        m_contentFade.start();
}

bool LoadingOverlay::contentVisible() const
{
    // During the exit, visibility is the value frozen by startExit, so these flags no longer
    // change what is drawn.
    return m_exiting ? m_frozenVisible : (m_minTimeElapsed || m_servicesReady);
}

void LoadingOverlay::showHelp()
{
    // The button is never added during the exit, and never added twice.
    if (m_exiting || m_help)
        return;
    m_help = new ShareLogsButton(m_shareLogs, this);
    auto* effect = new QGraphicsOpacityEffect(m_help);
    // It starts at the current content opacity, 0 while the content is still hidden, so it fades
    // in with the rest.
    effect->setOpacity(contentOpacity());
    m_help->setGraphicsEffect(effect);
    placeHelp();
    m_help->show();
}

void LoadingOverlay::placeHelp()
{
    if (!m_help)
        return;
    const QSize hint = m_help->sizeHint();
    const QPointF c = rect().center();
    // c is the widget's centre, not the logo's. With a 120 px logo, the top is 144 px below
    // centre, about 38 px under the status line, which ends at centre + 106.
    m_help->setGeometry(int(c.x() - hint.width() / 2.0), int(c.y() + kLogoSize / 2 + 84), hint.width(), hint.height());
}

void LoadingOverlay::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeHelp();
}

void LoadingOverlay::startExit()
{
    if (m_exiting)
        return;
    m_statusTimer.stop();
    m_helpTimer.stop();
    m_minimumTimer.stop();
    // The order matters. The start value is read while m_exiting is false, so barValue still
    // follows the progress curve. Visibility is frozen before m_exiting is set, because
    // contentVisible would otherwise return the stale frozen value.
    m_exitFrom = barValue();
    m_progress.stop();
    m_frozenVisible = m_minTimeElapsed || m_servicesReady;
    m_exiting = true;
    m_contentFade.stop();
    m_exit.start();
    update();
}

double LoadingOverlay::barValue() const
{
    if (m_exiting) {
        const double e = m_exit.currentValue().toDouble();
        // The bar goes from where it stood to full. For example, from 0.6 at e = 0 it reaches 1.0
        // once e ≥ 0.55.
        return m_exitFrom + (1.0 - m_exitFrom) * easeOutCubicSpline(e / kFlipEnd);
    }
    return progressCurve(m_progress.currentValue().toDouble());
}

double LoadingOverlay::contentOpacity() const
{
    // During the exit, content is either fully drawn or not at all, and a content fade still
    // running is cut to full.
    if (m_exiting)
        return m_frozenVisible ? 1.0 : 0.0;
    if (!contentVisible())
        return 0.0;
    return m_contentFade.state() == QAbstractAnimation::Running ? m_contentFade.currentValue().toDouble() : 1.0;
}

double LoadingOverlay::overlayOpacity() const
{
    if (!m_exiting)
        return 1.0;
    const double e = m_exit.currentValue().toDouble();
    // Before e = 0.6, the argument is negative and is clamped to 0, so the layer stays opaque. At
    // e = 0.8 it is 0.5, giving opacity 0.5. At e = 1 the layer is gone.
    return 1.0 - easeInOutSpline((e - kFadeStart) / (1.0 - kFadeStart));
}

QPointF LoadingOverlay::logoCentre() const
{
    const QPointF centre = QRectF(rect()).center();
    return {centre.x(), centre.y() - 30};
}

QRectF LoadingOverlay::barRect() const
{
    const QPointF c = logoCentre();
    return {c.x() - kBarWidth / 2, c.y() + kLogoSize / 2 + 32, kBarWidth, kBarHeight};
}

// Full width, so centred text is never clipped sideways.
QRectF LoadingOverlay::statusRect() const { return {0, barRect().bottom() + 16, double(width()), 24}; }

void LoadingOverlay::paintLogo(QPainter& painter, const QPointF& centre, double turn)
{
    const ShellTheme& theme = ShellTheme::shell();
    // Turn about the vertical axis with perspective; past a quarter turn the back shows.
    const double degrees = turn * 180.0;
    QTransform transform;
    transform.translate(centre.x(), centre.y());
    transform.rotate(degrees, Qt::YAxis);
    painter.save();
    painter.setTransform(transform, true);
    const QRectF square(-kLogoSize / 2, -kLogoSize / 2, kLogoSize, kLogoSize);
    if (degrees <= 90.0) {
        // Soft shadow: a few widening translucent rounded rects under the card.
        painter.setPen(Qt::NoPen);
        // Six overlapping rects of alpha 6, each 1 px wider per step and shifted 4 px down. Where
        // all six overlap near the card, the shadow builds to alpha 36.
        for (int i = 6; i >= 1; --i) {
            QColor shade(0, 0, 0, 6);
            painter.setBrush(shade);
            painter.drawRoundedRect(square.adjusted(-i, -i + 4, i, i + 4), kLogoRadius + i, kLogoRadius + i);
        }
        painter.setBrush(Qt::white);
        painter.drawRoundedRect(square, kLogoRadius, kLogoRadius);
        // If the logo image failed to load, only the white card is shown.
        if (!m_logo.isNull()) {
            QPainterPath clip;
            clip.addRoundedRect(square, kLogoRadius, kLogoRadius);
            painter.setClipPath(clip);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(square, m_logo);
        }
    } else {
        // The back is seen mirrored; flip it so the icon reads correctly.
        painter.scale(-1, 1);
        painter.setPen(Qt::NoPen);
        painter.setBrush(theme.primary);
        painter.drawEllipse(QRectF(-kBackCircle / 2, -kBackCircle / 2, kBackCircle, kBackCircle));
        painter.setFont(iconFont(56));
        painter.setPen(theme.onPrimary);
        painter.drawText(QRectF(-kBackCircle / 2, -kBackCircle / 2, kBackCircle, kBackCircle), Qt::AlignCenter,
                         iconGlyph(Icon::ready));
    }
    painter.restore();
}

void LoadingOverlay::paintEvent(QPaintEvent*)
{
    const ShellTheme& theme = ShellTheme::shell();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const double layer = overlayOpacity();
    painter.setOpacity(layer);
    painter.fillRect(rect(), theme.surface);

    const double content = contentOpacity();
    // Until the content is visible, only the surface is painted.
    if (content <= 0.0)
        return;
    painter.setOpacity(layer * content);

    // The same eased value drives the bar in barValue, so the flip and the fill end together at
    // 605 ms.
    const double turn = m_exiting ? easeOutCubicSpline(m_exit.currentValue().toDouble() / kFlipEnd) : 0.0;
    paintLogo(painter, logoCentre(), turn);

    // Progress bar with rounded ends on a 12 % track.
    const QRectF track = barRect();
    QColor trackColour = theme.primary;
    trackColour.setAlphaF(0.12f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(trackColour);
    painter.drawRoundedRect(track, kBarHeight / 2, kBarHeight / 2);
    const double value = std::clamp(barValue(), 0.0, 1.0);
    if (value > 0) {
        painter.setBrush(theme.primary);
        // A minimum width of kBarHeight keeps the filled part a round dot at very small values.
        painter.drawRoundedRect(
            QRectF(track.left(), track.top(), std::max(kBarHeight, track.width() * value), kBarHeight), kBarHeight / 2,
            kBarHeight / 2);
    }

    // Status line, cross-fading from the previous one.
    const QStringList lines = statusLines();
    const QRectF statusBox = statusRect();
    QFont font = painter.font();
    font.setPixelSize(14);
    painter.setFont(font);
    const double fade =
        m_statusFade.state() == QAbstractAnimation::Running ? m_statusFade.currentValue().toDouble() : 1.0;
    // m_previousStatus is −1 until the first rotation, so no fading-out line is drawn before then.
    if (fade < 1.0 && m_previousStatus >= 0) {
        painter.setOpacity(layer * content * (1.0 - fade));
        painter.setPen(theme.onSurfaceVariant);
        painter.drawText(statusBox, Qt::AlignHCenter | Qt::AlignTop, lines.at(m_previousStatus));
    }
    painter.setOpacity(layer * content * fade);
    painter.setPen(theme.onSurfaceVariant);
    painter.drawText(statusBox, Qt::AlignHCenter | Qt::AlignTop, lines.at(m_statusIndex));
}

}  // namespace appshell
