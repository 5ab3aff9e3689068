/*
 * Decides whether a bus-started shell stays hidden. In background mode it holds back the callback
 * that shows the window until someone asks for it. If a single-shot idle timer runs out first, it
 * ends the process through `end`; windowWanted leaves background mode and stops the timer, and
 * keepAlive restarts the countdown.
 */
#include "app/background_start.h"

#include "common/logger.h"

namespace appshell {

namespace {
const Logger kLog("AppShell");
}  // namespace

bool BackgroundStart::startedByBus()
{
    // Only the value "session" counts, and an unset variable gives false; both variables are
    // removed either way, so a second call in the same process returns false.
    const bool byBus = qEnvironmentVariable("DBUS_STARTER_BUS_TYPE") == QLatin1String("session");
    qunsetenv("DBUS_STARTER_BUS_TYPE");
    qunsetenv("DBUS_STARTER_ADDRESS");
    return byBus;
}

BackgroundStart::BackgroundStart(bool background, std::chrono::milliseconds idleExit, std::function<void()> end,
                                 QObject* parent)
    : QObject(parent), m_background(background), m_end(std::move(end))
{
    m_idle.setSingleShot(true);
    m_idle.setInterval(idleExit);
    connect(&m_idle, &QTimer::timeout, this, [this] {
        if (!m_background)
            return;
        kLog.info(QStringLiteral("Started in the background and nobody opened the window: ending"));
        if (m_end)
            m_end();
    });
    if (m_background) {
        kLog.info(QStringLiteral("Started by the session bus: in the background until the window is asked for"));
        m_idle.start();
    }
}

void BackgroundStart::windowDue(std::function<void()> show)
{
    if (!m_background) {
        if (show)
            show();
        return;
    }
    // A later windowDue before the window is wanted replaces a callback not yet run.
    m_show = std::move(show);
}

void BackgroundStart::windowWanted()
{
    if (!m_background)
        return;
    // Leaving background mode first makes any later windowDue run its callback at once, and a
    // second windowWanted returns early, so the stored callback runs at most once.
    m_background = false;
    m_idle.stop();
    // Before start-up has reached the window, windowDue() shows it when it gets there.
    if (auto show = std::exchange(m_show, {}))
        show();
}

void BackgroundStart::keepAlive()
{
    // Restarting a running single-shot QTimer resets its countdown: with a 60 s idle time, a push
    // at 50 s moves the end to 110 s.
    if (m_background)
        m_idle.start();
}

}  // namespace appshell
