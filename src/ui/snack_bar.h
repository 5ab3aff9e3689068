// A short message at the bottom of the window that goes away by itself.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>

class QLabel;
class QPushButton;
class QTimer;

namespace appshell {

class SnackBar : public QWidget {
    Q_OBJECT
public:
    // Shows `text` for `durationMs` at the bottom of `window`, replacing a snack bar that is
    // already showing there. Nothing is shown when there is no window. A duration of 0 keeps it
    // until it is replaced or closed (progress that ends with another snack bar).
    static SnackBar* show(QWidget* window, const QString& text, int durationMs = 4000);
    // The snack bar currently shown in `window`, if any.
    static SnackBar* current(QWidget* window);

    QString text() const;
    void setText(const QString& text);
    // A button at the trailing edge ("Open", "Cancel"): a click runs `onClick` and closes the
    // snack bar. One action per snack bar; a second call replaces the first.
    void setAction(const QString& label, std::function<void()> onClick);
    QString actionText() const;
    // Clicks the action, as the user would (tests).
    void triggerAction();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    explicit SnackBar(QWidget* window);
    void place();

    QLabel* m_label = nullptr;
    QPushButton* m_action = nullptr;
    std::function<void()> m_onAction;
    QTimer* m_timer = nullptr;
};

}  // namespace appshell
