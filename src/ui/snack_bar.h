// A short message at the bottom of the window that goes away by itself.
#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QTimer;

namespace appshell {

class SnackBar : public QWidget {
    Q_OBJECT
public:
    // Shows `text` for `durationMs` at the bottom of `window`, replacing a snack bar that is
    // already showing there. Nothing is shown when there is no window.
    static SnackBar* show(QWidget* window, const QString& text, int durationMs = 4000);
    // The snack bar currently shown in `window`, if any.
    static SnackBar* current(QWidget* window);

    QString text() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    explicit SnackBar(QWidget* window);
    void place();

    QLabel* m_label = nullptr;
    QTimer* m_timer = nullptr;
};

}  // namespace appshell
