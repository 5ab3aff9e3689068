// The full-window view shown when the boot or the page failed: badge, title, message,
// "Try Again" and "Share logs".
#pragma once

#include "ui/share_logs_button.h"

#include <QWidget>

class QLabel;
class QPushButton;

namespace appshell {

class ErrorView : public QWidget {
    Q_OBJECT
public:
    // `shareLogs` is what "Share logs" runs.
    explicit ErrorView(ShareLogsButton::ShareFunction shareLogs, QWidget* parent = nullptr);

    // The shell's message; an empty text shows the generic connection hint.
    void setMessage(const QString& message);
    QString message() const;

Q_SIGNALS:
    void retryRequested();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* m_message = nullptr;
    QPushButton* m_retry = nullptr;
    ShareLogsButton* m_share = nullptr;
};

}  // namespace appshell
