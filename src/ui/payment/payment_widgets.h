// The pieces of the payment screen and its popups: the app bar, the thin progress line, the
// loading and error panels that cover the page, and the leave dialog.
#pragma once

#include <QWidget>

class QLabel;
class QPushButton;
class QTimer;

namespace appshell {

// Back arrow ("Back"), the title over the page's origin, close ("Cancel payment"). Both buttons
// ask to leave. The origin line has a lock only for a secure page; any other says "Not secure".
class PaymentAppBar : public QWidget {
    Q_OBJECT
public:
    PaymentAppBar(const QString& title, QWidget* parent);
    QString title() const { return m_title; }
    // The top page's origin as the browser has it, and whether it is https with a certificate
    // the browser checked.
    void setLocation(const QString& origin, bool secure);
    bool secure() const { return m_secure; }
    // The origin line as shown: the origin, or "Not secure · " and the origin.
    QString locationText() const;

Q_SIGNALS:
    void leaveRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();

    QString m_title;
    QString m_location;
    bool m_secure = false;
    QLabel* m_titleLabel = nullptr;
    QLabel* m_securityIcon = nullptr;
    QLabel* m_locationLabel = nullptr;
};

// 2.5 logical pixels of progress under the bar while a load is under way; empty otherwise.
class PaymentProgressLine : public QWidget {
public:
    explicit PaymentProgressLine(QWidget* parent);
    // Drawn while 0 < value < 1.
    void setValue(double value);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_value = 0;
};

// Opaque over the page until it has loaded: spinner, the screen's text, and the reassurance
// under a lock.
class PaymentLoadingPanel : public QWidget {
public:
    PaymentLoadingPanel(const QString& text, QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer* m_spin = nullptr;
    int m_angle = 0;
};

// Opaque over the page after a main-frame failure, with "Try again".
class PaymentErrorPanel : public QWidget {
    Q_OBJECT
public:
    explicit PaymentErrorPanel(QWidget* parent);

Q_SIGNALS:
    void retryRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
};

// "Leave payment?" over the screen: "Stay" (or Escape, or a click beside the card) answers no,
// "Leave" answers yes. It answers once and then goes away.
class PaymentLeaveDialog : public QWidget {
    Q_OBJECT
public:
    explicit PaymentLeaveDialog(QWidget* parent);

    // A key meant for the dialog wherever the input was left: Escape answers no, Enter or Space
    // the chosen button (Stay at first), Tab chooses the other one. False for
    // any other key.
    bool handleKey(int key);

Q_SIGNALS:
    void answered(bool leave);

protected:
    bool event(QEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void answer(bool leave);
    bool leaveChosen() const;

    QWidget* m_card = nullptr;
    QPushButton* m_stay = nullptr;
    QPushButton* m_leave = nullptr;
    bool m_leaveChosen = false;
    bool m_answered = false;
};

}  // namespace appshell
