// One shell per data folder. The first process to take the data folder's lock is the running
// shell: it listens on its private socket at once and serves org.freedesktop.Application on the
// session bus, where there is one. A later launch on the same folder finds the lock taken and
// hands its links (or a bare activation) to the running shell: over the bus first, then the
// socket, retried for a bounded time while the running shell is still coming up.
#pragma once

#include "platform/desktop_activation.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <chrono>

namespace appshell {

class DesktopApplicationService;
class InstanceSocketServer;

// Where the shell of one data folder can be reached.
struct InstanceAddress {
    QString dataFolder;
    // The application id for the user's own data folder, so that desktop launchers and D-Bus
    // activation find it; for any other data folder (XDG_DATA_HOME moved, as tests and second
    // profiles do) the id with a suffix made from the folder, so that shells of two folders
    // never take each other's links.
    QString busName;
    // "<runtime folder>/<app id>/<digest of the folder>.sock".
    QString socketPath;
    // Where the socket's folders are checked from, component by component (requirePrivateFolder):
    // the runtime folder, or the temporary folder that stands in for it.
    QString runtimeBase;
    // With the temporary folder standing in: a file in the data folder that names the fresh
    // private folder used instead of "appshell-runtime-<uid>" when someone else planted that
    // name. Empty with a runtime folder, which nobody else can write in.
    QString freshFolderRecord;

    // `homeDataFolder`: the data folder when XDG_DATA_HOME is not set.
    static InstanceAddress of(const QString& dataFolder, const QString& appId, const QString& homeDataFolder,
                              const QString& runtimeFolder);
    // Without a runtime folder: "<temporary folder>/appshell-runtime-<uid>" stands in for it.
    static InstanceAddress inTemporaryFolder(const QString& dataFolder, const QString& appId,
                                             const QString& homeDataFolder, const QString& temporaryFolder);
    // For this process: its data folder, the build's app id, the user's runtime folder.
    static InstanceAddress forThisProcess();
};

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Claim {
        primary,      // this process holds the folder; it listens from now on
        secondary,    // another process holds the folder: hand over and end
        unavailable,  // the folder cannot be made or locked: start-up will say why
    };
    // How long a second launch keeps trying to reach the running shell, and one attempt's limit.
    static constexpr std::chrono::milliseconds kHandOffDeadline {2500};
    static constexpr std::chrono::milliseconds kAttemptTimeout {700};

    explicit SingleInstance(InstanceAddress address, QObject* parent = nullptr);
    ~SingleInstance() override;

    const InstanceAddress& address() const { return m_address; }

    // Makes the data folder (private), takes its lock and, when it gets it, listens on the socket.
    // `error()` says what went wrong for `unavailable`.
    Claim claim();
    // The two steps of claim(). The lock alone needs no application object, so a second launch
    // learns that it is one before it connects to the display; the lock outlives this object and
    // is held until the process ends (appshell-bridge takes only the lock). listen() needs the
    // application object (its socket runs on the event loop).
    Claim claimLockOnly();
    void listen();
    QString error() const { return m_error; }

    // The running shell: asks the session bus for the name and serves the interface there.
    // Without a session bus there is nothing to do. Never fails.
    QCoro::Task<> registerOnBus();

    // A second launch: hands `activation` to the shell that holds the folder. True when it took it
    // before `deadline` passed.
    QCoro::Task<bool> handOff(Activation activation, std::chrono::milliseconds deadline = kHandOffDeadline);

Q_SIGNALS:
    // A later launch asked for this (its links, its focus token); on the event loop.
    void activated(const appshell::Activation& activation);

private:
    // Both ways in end here: a later launch brings a few links, whoever sent them.
    static constexpr qsizetype kMaxLinks = 16;
    void deliver(Activation activation);

    InstanceAddress m_address;
    QString m_error;
    InstanceSocketServer* m_socket = nullptr;
    DesktopApplicationService* m_bus = nullptr;
};

}  // namespace appshell
