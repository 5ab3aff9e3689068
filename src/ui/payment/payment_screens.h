// The window's payment stack: OPEN_WEBVIEW's payment screens and their popups, full-window
// layers above everything else in the window, modal (the layer below gets no input while one
// shows). Each OPEN_WEBVIEW is one flow: its screen at the bottom, the windows its pages open
// stacked above it. A flow ends exactly once (an outcome, the leave flow, goBack, a window
// close, or the stack going away) and its task then completes with the outcome or nullopt.
#pragma once

#include "payment/payment_flow.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>
#include <vector>

class QWebEngineProfile;

namespace appshell {

class PaymentFlow;
class PaymentView;

// How a flow tells its task that it has ended. Owned by the task as well as by the flow, so it
// outlives the signal: the task resumes through a queued connection to this object, which a
// destroyed signal of a dying object could not do.
class PaymentFlowEnd : public QObject {
    Q_OBJECT
public:
    bool done = false;
    std::optional<QString> outcome;

Q_SIGNALS:
    void ended();
};

class PaymentScreens : public QObject {
    Q_OBJECT
public:
    // How many popups one payment screen stacks at most: a checkout opens one window for its
    // bank, which may open one more; a page that opens windows in a loop is refused beyond this.
    static constexpr int kMaxPopups = 5;

    // The layers cover `window`; pages use `profile` (the payment layers' own, never the app's
    // pages' profile: no cookie or storage crosses between the two) and `openExternal` for the
    // links a user clicks out of a gateway's main frame (gatewayOpener in front of the desktop's
    // launcher).
    PaymentScreens(QWidget* window, QWebEngineProfile* profile, ExternalOpener openExternal, QObject* parent = nullptr);
    ~PaymentScreens() override;

    // Pushes a payment screen and starts loading the request's page. The task completes once,
    // when that screen has closed: with its outcome, or nullopt.
    QCoro::Task<std::optional<QString>> open(PaymentScreenRequest request);
    // Closes every flow without an outcome.
    void closeAll();
    bool active() const { return !m_flows.empty(); }
    // The layer on top, if any.
    PaymentView* topView() const;

Q_SIGNALS:
    // A first layer was pushed (true), or the last one went away (false).
    void activeChanged(bool active);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class PaymentFlow;
    void flowEnded(PaymentFlow* flow);
    void restack();

    QPointer<QWidget> m_window;
    QPointer<QWidget> m_container;
    QWebEngineProfile* m_profile;
    ExternalOpener m_openExternal;
    std::vector<PaymentFlow*> m_flows;  // bottom to top; owned (QObject children)
};

}  // namespace appshell
