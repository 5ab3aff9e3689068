// The app-link service: keeps the most recent link that the desktop handed to the shell, so that
// the page can ask for it at any time (GET_APP_LINK), and tells the shell screen of each new one
// so that it can push "APP_LINK_RECEIVED" into a live page.
//
// Links come from the link source: the launch's own command line and every later launch that
// hands its links to the running shell (app/single_instance.h). Only links of the application's
// own URL schemes are kept; any other is ignored with a log line.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <optional>

namespace appshell {

class MethodChannels;

class AppLinks : public QObject {
    Q_OBJECT
public:
    // The link and when it arrived: UTC ISO 8601 with milliseconds ("2026-03-07T09:41:07.215Z").
    struct Link {
        std::optional<QString> url;
        std::optional<QString> receivedAt;
    };
    using LinkListener = std::function<void(const QString& url)>;
    // Starts the link source; its links reach receive().
    using SourceStart = std::function<QCoro::Task<>()>;
    using Clock = std::function<QDateTime()>;

    AppLinks(QStringList schemes, MethodChannels& channels, Clock clock = {});

    // What ensureStarted starts. Set by start-up before ensureStarted first runs; without one the
    // start has no work.
    void setSource(SourceStart start);
    // Starts the link source the first time; every call, later ones included, ends when that
    // start has ended. Start-up calls it without waiting; GET_APP_LINK waits for it.
    QCoro::Task<> ensureStarted();

    // A link from the source: kept with its arrival time when its scheme is one of the
    // application's, and handed to the listener; otherwise ignored with a log line.
    void receive(const QString& url);

    Link current() const { return m_link; }
    // The link, then cleared (a consuming GET_APP_LINK).
    Link take();

    // Installed by the shell screen while it exists; an empty listener removes it.
    void setLinkListener(LinkListener listener);

    // Whether openInBrowser may be used: there is no native browser opener on this platform.
    bool canOpenInBrowser() const { return false; }
    // Asks the "app_links_channel" native side to open `url` in the browser. False when it
    // answers false or null, or fails (logged).
    QCoro::Task<bool> openInBrowser(QUrl url);

Q_SIGNALS:
    void started();

private:
    QStringList m_schemes;
    MethodChannels& m_channels;
    Clock m_clock;
    SourceStart m_start;
    enum class StartState { idle, running, done } m_startState = StartState::idle;
    Link m_link;
    LinkListener m_listener;
};

}  // namespace appshell
