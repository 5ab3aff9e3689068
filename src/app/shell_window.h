// The shell's one window. Until the web view host lands it shows a plain placeholder.
#pragma once

#include <QMainWindow>

class QLabel;

namespace appshell {

class ShellWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit ShellWindow(QWidget* parent = nullptr);

    void setServicesReady(bool ready);
    bool servicesReady() const { return m_servicesReady; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    bool m_booted = false;
    QLabel* m_status = nullptr;
    bool m_servicesReady = false;
};

}  // namespace appshell
