// The animated layer that covers the window while the shell boots and until the page is ready:
// logo, a progress bar that creeps towards 95 %, rotating status lines, a "Share logs" control
// when it takes long, and an exit animation (bar fills, logo flips, layer fades).
#pragma once

#include "ui/share_logs_button.h"

#include <QElapsedTimer>
#include <QImage>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

namespace appshell {

class LoadingOverlay : public QWidget {
    Q_OBJECT
public:
    static constexpr int kProgressMs = 25'000;
    static constexpr int kStatusMs = 3'000;
    static constexpr int kHelpMs = 10'000;
    static constexpr int kMinimumMs = 2'500;
    static constexpr int kFadeMs = 350;
    static constexpr int kExitMs = 1'100;

    // `shareLogs` is what the help control's "Share logs" runs.
    explicit LoadingOverlay(ShareLogsButton::ShareFunction shareLogs, QWidget* parent = nullptr);

    // The shell redraws the overlay with these; "ready" starts the exit.
    void setReady(bool ready);
    void setServicesReady(bool ready);

    static QStringList statusLines();

    // State, for the shell.
    bool exiting() const { return m_exiting; }
    bool contentVisible() const;
    // The bar's value now (0..1).
    double barValue() const;
    // 1 - e^(-3t) for t in 0..1.
    static double progressCurve(double t);

Q_SIGNALS:
    // The exit animation has completed.
    void finished();

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void startExit();
    void onMinimumElapsed();
    void showHelp();
    void placeHelp();
    double contentOpacity() const;
    double overlayOpacity() const;
    void paintLogo(QPainter& painter, const QPointF& centre, double turn);
    QPointF logoCentre() const;
    QRectF barRect() const;
    QRectF statusRect() const;

    QImage m_logo;
    bool m_started = false;
    bool m_ready = false;
    bool m_servicesReady = false;
    bool m_minTimeElapsed = false;
    bool m_exiting = false;
    bool m_frozenVisible = false;
    int m_statusIndex = 0;
    int m_previousStatus = -1;
    double m_exitFrom = 0;
    int m_paintedBarWidth = -1;

    QVariantAnimation m_progress;
    QVariantAnimation m_statusFade;
    QVariantAnimation m_contentFade;
    QVariantAnimation m_exit;
    QTimer m_statusTimer;
    QTimer m_helpTimer;
    QTimer m_minimumTimer;
    ShareLogsButton::ShareFunction m_shareLogs;
    ShareLogsButton* m_help = nullptr;
};

}  // namespace appshell
