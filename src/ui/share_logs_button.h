// The "Share logs" control of the loading overlay and the error view: packs the log folder
// into logs.zip and hands it to the user, with a busy state while it works.
#pragma once

#include <QCoro/QCoroTask>
#include <QPushButton>
#include <functional>

class QTimer;

namespace appshell {

class ShareLogsButton : public QPushButton {
    Q_OBJECT
public:
    // Answers true when an archive was made and handed over; may throw.
    using ShareFunction = std::function<QCoro::Task<bool>()>;

    // `share` packs and hands over the logs (the log store's shareLogs in the shell).
    explicit ShareLogsButton(ShareFunction share, QWidget* parent = nullptr);

    bool busy() const { return m_busy; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void onPressed();
    QCoro::Task<> share();
    void setBusy(bool busy);

    ShareFunction m_share;
    bool m_busy = false;
    QTimer* m_spin = nullptr;
    int m_spinAngle = 0;
};

}  // namespace appshell
