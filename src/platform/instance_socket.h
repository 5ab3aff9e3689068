// The running shell's private local socket: where a second launch hands over its activation when
// there is no session bus. It lives in the user's runtime folder, in a folder of its own (0700),
// and the socket itself is 0600; besides, every connection's peer is checked with the kernel and
// one of another user is dropped.
//
// The exchange is one JSON line each way: the launch sends
//   {"uris":[...],"activationToken":"...","startupId":"..."}
// and the shell answers {"ok":true} once it has taken it.
#pragma once

#include "platform/desktop_activation.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <chrono>

class QLocalServer;
class QLocalSocket;

namespace appshell {

class InstanceSocketServer : public QObject {
    Q_OBJECT
public:
    // A connection must deliver its line within this time and this size, or it is dropped.
    static constexpr std::chrono::milliseconds kReadTimeout {2000};
    static constexpr qsizetype kMaxLineBytes = 64 * 1024;

    explicit InstanceSocketServer(QObject* parent = nullptr);
    ~InstanceSocketServer() override;

    // Listens on `path`, replacing a socket file that a process that ended left behind (only the
    // holder of the data folder's lock calls this, so no live shell listens there). Creates the
    // folder 0700. Throws IoError when it cannot listen.
    void listen(const QString& path);
    QString path() const;

Q_SIGNALS:
    void activated(const appshell::Activation& activation);

private:
    void onConnection();
    void onReadable(QLocalSocket* socket);

    QLocalServer* m_server = nullptr;
};

// `base`/`relative` as a private folder. Each component of `relative` is made 0700 where missing
// (when `create`) and opened without following a link, and must be a folder of this user that
// nobody else may enter (one of the user's that others may enter is closed when `create`); `base`
// is taken as given. A folder that someone else made, or a link they planted, on the way fails
// the check instead of being used. Throws IoError naming the component and what is wrong.
void requirePrivateFolder(const QString& base, const QString& relative, bool create);

// A new folder in `base`, 0700, named `prefix` and random characters: for when the folder a
// name points to is unusable (someone else planted it).
QString makeFreshPrivateFolder(const QString& base, const QString& prefix);

// Connects to the shell listening on `path`, sends `activation` and waits for its answer. False
// when nothing listens there, the listener belongs to another user, or `timeout` passes first.
QCoro::Task<bool> sendToInstanceSocket(QString path, Activation activation, std::chrono::milliseconds timeout);

}  // namespace appshell
