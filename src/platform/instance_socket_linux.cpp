/*
 * Carries the hand-off from a second launch to the running instance over a Unix domain socket kept
 * in a folder only the user can enter. requirePrivateFolder and makeFreshPrivateFolder check or
 * create such folders. InstanceSocketServer listens there and drops peers whose kernel-recorded
 * uid differs from ours. It reads one newline-ended JSON activation per connection, answers
 * {"ok":true} and emits activated. sendToInstanceSocket is the client: it connects, checks the
 * listener's uid, writes the line built by lineOf and waits until a deadline for the reply.
 * activationOf is the decoder that matches lineOf.
 */
#include "platform/instance_socket.h"

#ifndef __linux__
#error "instance_socket_linux.cpp is for Linux only"
#endif

#include "common/errors.h"
#include "common/file_util.h"
#include "common/json.h"
#include "common/logger.h"
#include "common/signal_wait.h"
#include "platform/peer_user.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace appshell {

namespace {

const Logger kLog("SingleInstance");

// Encodes an activation as one JSON object with the keys "uris", "activationToken" and
// "startupId". A trailing '\n' ends it, because the server waits for canReadLine before it parses.
std::string lineOf(const Activation& activation)
{
    Json uris = Json::array();
    for (const QString& uri : activation.uris)
        uris.push_back(toStd(uri));
    return dumpJson(Json {{"uris", std::move(uris)},
                          {"activationToken", toStd(activation.activationToken)},
                          {"startupId", toStd(activation.startupId)}})
           + '\n';
}

// Rejects the whole line when it is not a JSON object, when "uris" is present but not an array, or
// when any entry is not a string. A missing "uris" gives an empty list. A token that optString
// does not yield becomes an empty string.
std::optional<Activation> activationOf(const QByteArray& line)
{
    const std::optional<Json> value = parseJson(line);
    if (!value || !value->is_object())
        return std::nullopt;
    Activation activation;
    if (auto it = value->find("uris"); it != value->end()) {
        if (!it->is_array())
            return std::nullopt;
        for (const Json& uri : *it) {
            if (!uri.is_string())
                return std::nullopt;
            activation.uris << toQString(uri.get<std::string>());
        }
    }
    activation.activationToken = toQString(optString(*value, "activationToken").value_or(std::string()));
    activation.startupId = toQString(optString(*value, "startupId").value_or(std::string()));
    return activation;
}

// A peer whose uid the kernel cannot report counts as someone else, so the check fails closed.
bool peerIsUs(const QLocalSocket& socket)
{
    const std::optional<uint> peer = unixPeerUid(socket.socketDescriptor());
    return peer && *peer == currentUid();
}

// Owns one file descriptor and closes it on destruction or reset; a negative value means none.
// Copying is deleted, so two objects never close the same descriptor.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    void reset(int fd)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// Always throws IoError, so every call ends its branch in requirePrivateFolder.
[[noreturn]] void refuseFolder(const QString& path, const std::string& why)
{
    throw IoError("Cannot use '" + toStd(path) + "' as a private folder: " + why);
}

}  // namespace

// Walks `relative` below `base` one name at a time. Each name is opened relative to the previous
// folder's descriptor, so a component swapped later cannot redirect the rest of the walk. Every
// component must belong to the effective uid and have no group or other bits. With `create`,
// missing parts are made 0700 and loose modes are tightened. `base` itself is opened normally and
// not checked. An empty `relative` only verifies that `base` opens as a directory.
void requirePrivateFolder(const QString& base, const QString& relative, bool create)
{
    Descriptor dir(::open(QFile::encodeName(base).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        refuseFolder(base, std::strerror(errno));
    QString path = base;
    // SkipEmptyParts turns "a//b/" into "a" and "b". "." and ".." are refused, so the walk can
    // never climb out of base.
    for (const QString& part : relative.split(u'/', Qt::SkipEmptyParts)) {
        path += u'/' + part;
        if (part == QLatin1String(".") || part == QLatin1String(".."))
            refuseFolder(path, "not a plain name");
        const QByteArray name = QFile::encodeName(part);
        // EEXIST is accepted: an existing folder is then checked like one that was just made.
        if (create && ::mkdirat(dir.get(), name.constData(), 0700) != 0 && errno != EEXIST)
            refuseFolder(path, std::strerror(errno));
        // O_NOFOLLOW: a link in place of the folder fails here (ELOOP) instead of leading elsewhere.
        const int next = ::openat(dir.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            // errno is saved here because fstatat below overwrites it. A symbolic link gets its
            // own message, and any other failure reports the open's error.
            const int error = errno;
            struct stat link {};
            if (::fstatat(dir.get(), name.constData(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode))
                refuseFolder(path, "it is a symbolic link");
            refuseFolder(path, std::strerror(error));
        }
        // Closes the parent's descriptor; the next component is opened relative to this one.
        dir.reset(next);
        struct stat st {};
        if (::fstat(dir.get(), &st) != 0)
            refuseFolder(path, std::strerror(errno));
        if (st.st_uid != ::geteuid())
            refuseFolder(path, "it belongs to user " + std::to_string(st.st_uid));
        // Without `create`, any group or other bit refuses the folder. With it, fchmod to 0700 is
        // tried first, and only a failed fchmod refuses.
        if ((st.st_mode & 077) != 0 && !(create && ::fchmod(dir.get(), 0700) == 0))
            refuseFolder(path, "others may enter it");
    }
}

QString makeFreshPrivateFolder(const QString& base, const QString& prefix)
{
    // mkdtemp replaces the six X's in place in this buffer, so the decoded buffer is the created
    // path, e.g. "<base>/<prefix>" plus six random characters.
    QByteArray name = QFile::encodeName(base + u'/' + prefix) + "XXXXXX";
    // mkdtemp: a name nobody could plant beforehand, made 0700 in one step.
    if (!::mkdtemp(name.data()))
        throw IoError("Cannot create a private folder in '" + toStd(base) + "': " + std::strerror(errno));
    return QFile::decodeName(name);
}

InstanceSocketServer::InstanceSocketServer(QObject* parent) : QObject(parent) {}

InstanceSocketServer::~InstanceSocketServer() = default;

// Empty until listen has succeeded.
QString InstanceSocketServer::path() const { return m_server ? m_server->fullServerName() : QString(); }

void InstanceSocketServer::listen(const QString& path)
{
    // The socket's parent folder is the one that must be private.
    const QString folder = QFileInfo(path).absolutePath();
    ensurePrivateFolder(folder);
    // Made 0700 when missing; one that someone else made, or that others may enter, is not used.
    const QFileInfo folderInfo(folder);
    // The folder is checked again here, after ensurePrivateFolder and before anything in it is
    // removed. The owner must be the current uid, and any group or other permission bit refuses
    // it.
    if (folderInfo.ownerId() != currentUid()
        || (folderInfo.permissions()
            & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
               | QFileDevice::WriteOther | QFileDevice::ExeOther)))
        throw IoError("Cannot listen in '" + toStd(folder) + "': it is not the user's private folder");
    // Deletes a leftover socket file at `path`, which would otherwise make listen fail. This runs
    // only after the folder checks pass.
    QLocalServer::removeServer(path);
    // Parented to this object; on failure it is deleted by hand, so m_server never holds a server
    // that is not listening.
    auto* server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path)) {
        const QString reason = server->errorString();
        delete server;
        throw IoError("Cannot listen on '" + toStd(path) + "': " + toStd(reason));
    }
    // Read and write for the user only; the folder around it is the user's alone anyway.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // Stored only after listen succeeded and permissions were set.
    m_server = server;
    connect(server, &QLocalServer::newConnection, this, &InstanceSocketServer::onConnection);
}

void InstanceSocketServer::onConnection()
{
    // One newConnection signal can stand for several queued clients, so every pending one is taken
    // here.
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        // Makes each socket delete itself once it disconnects, whichever path closes it.
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsUs(*socket)) {
            kLog.warn(QStringLiteral("Dropped a connection of another user"));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // A peer that never finishes its line does not hold the connection for ever.
        QTimer::singleShot(kReadTimeout, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onReadable(socket); });
        // Data may already be buffered before readyRead was connected, so it is read at once.
        onReadable(socket);
    }
}

void InstanceSocketServer::onReadable(QLocalSocket* socket)
{
    // Waits for a full line. A peer that has sent more than kMaxLineBytes with no newline is cut
    // off rather than buffered further.
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > kMaxLineBytes)
            socket->abort();
        return;
    }
    const QByteArray line = socket->readLine(kMaxLineBytes + 1);
    // Only the first line is used; anything the peer sends after it is not read.
    disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
    // trimmed() drops the newline and any surrounding whitespace before parsing.
    const std::optional<Activation> activation = activationOf(line.trimmed());
    if (!activation) {
        kLog.warn(QStringLiteral("Dropped a malformed activation"));
        socket->abort();
        return;
    }
    // The reply is written before disconnectFromServer, which lets pending output go out before
    // the socket closes. activated is emitted only after the client has been answered.
    socket->write("{\"ok\":true}\n");
    socket->disconnectFromServer();
    Q_EMIT activated(*activation);
}

// Parameters are taken by value because they must outlive the caller's frame while the coroutine
// is suspended. Returns true only when the reply parses as a JSON object whose "ok" is true. A
// failed connect, a foreign listener, no reply, a garbled reply or a timeout all give false.
QCoro::Task<bool> sendToInstanceSocket(QString path, Activation activation, std::chrono::milliseconds timeout)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    // Remaining time, floored at 1 ms so a wait is never given a zero or negative timeout once the
    // deadline has passed.
    const auto left = [deadline] {
        return std::max(std::chrono::milliseconds(1),
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    };
    auto socket = std::make_unique<QLocalSocket>();
    // A local connect ends at once: a missing socket or one nobody listens on fails right here.
    socket->connectToServer(path);
    if (socket->state() == QLocalSocket::ConnectingState)
        co_await nextSignal(socket.get(), &QLocalSocket::connected, left());
    if (socket->state() != QLocalSocket::ConnectedState)
        co_return false;
    // The socket's folder is the user's alone, but a listener of someone else (an administrator's
    // process, a shared runtime folder) gets nothing.
    if (!peerIsUs(*socket))
        co_return false;
    const std::string line = lineOf(activation);
    socket->write(line.data(), qint64(line.size()));
    QByteArray answer;
    // Reads until a newline arrives, the deadline passes or the peer disconnects with nothing left
    // to read. The wait's result is ignored because the loop re-checks these conditions itself.
    while (!answer.contains('\n') && Clock::now() < deadline) {
        if (socket->bytesAvailable() == 0) {
            if (socket->state() != QLocalSocket::ConnectedState)
                break;
            co_await nextSignal(socket.get(), &QLocalSocket::readyRead, left());
        }
        answer += socket->readAll();
    }
    const std::optional<Json> reply = parseJson(answer.trimmed());
    co_return reply && reply->is_object() && reply->value("ok", false) == true;
}

}  // namespace appshell
