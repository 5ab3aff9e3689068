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

// Connects to the shell listening on `path`, sends `activation` and waits for its answer. False
// when nothing listens there, the listener belongs to another user, or `timeout` passes first.
QCoro::Task<bool> sendToInstanceSocket(QString path, Activation activation, std::chrono::milliseconds timeout);

}  // namespace appshell
