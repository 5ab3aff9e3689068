// A shell the session bus started (D-Bus activation: a push message for the application while no
// shell ran, or a launcher's Activate) starts in the background: its services run and it shows
// desktop notifications, but its window, and with it the browser, stays away until someone asks
// for it (a click on a notification, Activate, Open). Nobody asking within the idle time ends the
// process, so a message that nobody opens leaves nothing running.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>

namespace appshell {

class BackgroundStart : public QObject {
    Q_OBJECT
public:
    // True when the session bus started this process (dbus-daemon's DBUS_STARTER_BUS_TYPE is
    // "session"). Takes the bus's variables out of the environment, so that programs the shell
    // starts are not taken for bus-started ones.
    static bool startedByBus();

    // `background` false: a plain start, which shows the window as soon as it is due and never
    // ends by itself. `end` is called once when the idle time passes with nobody asking for the
    // window.
    BackgroundStart(bool background, std::chrono::milliseconds idleExit, std::function<void()> end,
                    QObject* parent = nullptr);

    bool inBackground() const { return m_background; }

    // Start-up has reached the point where the window goes on screen: `show` runs now, or, in
    // the background, when the window is first asked for.
    void windowDue(std::function<void()> show);
    // Someone wants the window: it is shown (once start-up has reached it) and the process stays.
    void windowWanted();
    // Work for the user arrived (a push message): the idle time starts again.
    void keepAlive();

private:
    bool m_background;
    std::function<void()> m_end;
    std::function<void()> m_show;
    QTimer m_idle;
};

}  // namespace appshell
