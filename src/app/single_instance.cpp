#include "app/single_instance.h"

#include "build_settings.h"
#include "common/errors.h"
#include "common/file_util.h"
#include "common/json.h"
#include "common/logger.h"
#include "common/settings.h"
#include "platform/data_folder_lock.h"
#include "platform/desktop_application.h"
#include "platform/instance_socket.h"
#include "platform/peer_user.h"

#include <QCoro/QCoroTimer>
#include <QCryptographicHash>
#include <QDir>
#include <QTimer>

namespace appshell {

namespace {

const Logger kLog("SingleInstance");

using Clock = std::chrono::steady_clock;

QString normalised(const QString& folder) { return QDir::cleanPath(QDir(folder).absolutePath()); }

const QString kTemporaryRuntimeName = QStringLiteral("appshell-runtime-");

// 16 hexadecimal digits of the folder's SHA-256: names the folder without spelling its path.
QString digestOf(const QString& folder)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(normalised(folder).toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

}  // namespace

InstanceAddress InstanceAddress::of(const QString& dataFolder, const QString& appId, const QString& homeDataFolder,
                                    const QString& runtimeFolder)
{
    InstanceAddress address;
    address.dataFolder = normalised(dataFolder);
    const QString digest = digestOf(dataFolder);
    // A bus name element may not start with a digit: "f" leads the digest.
    address.busName =
        normalised(dataFolder) == normalised(homeDataFolder) ? appId : appId + QStringLiteral(".f") + digest;
    address.socketPath = QDir(runtimeFolder).filePath(appId + QStringLiteral("/") + digest + QStringLiteral(".sock"));
    address.runtimeBase = normalised(runtimeFolder);
    return address;
}

InstanceAddress InstanceAddress::inTemporaryFolder(const QString& dataFolder, const QString& appId,
                                                   const QString& homeDataFolder, const QString& temporaryFolder)
{
    InstanceAddress address = of(dataFolder, appId, homeDataFolder,
                                 QDir(temporaryFolder).filePath(kTemporaryRuntimeName + QString::number(currentUid())));
    address.runtimeBase = normalised(temporaryFolder);
    address.freshFolderRecord = QDir(address.dataFolder).filePath(QStringLiteral("instance-socket-folder"));
    return address;
}

InstanceAddress InstanceAddress::forThisProcess()
{
    const QString appId = QString::fromUtf8(build::appId.data(), qsizetype(build::appId.size()));
    const QString homeDataFolder = QDir::homePath() + QStringLiteral("/.local/share/") + appId;
    // Without XDG_RUNTIME_DIR (no login session: containers, CI) a private folder in the
    // temporary folder stands in; the socket's folder is made 0700 either way.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        return inTemporaryFolder(settings::appSupportDir(), appId, homeDataFolder, QDir::tempPath());
    return of(settings::appSupportDir(), appId, homeDataFolder, runtime);
}

SingleInstance::SingleInstance(InstanceAddress address, QObject* parent)
    : QObject(parent), m_address(std::move(address))
{
}

SingleInstance::~SingleInstance() = default;

SingleInstance::Claim SingleInstance::claimLockOnly()
{
    try {
        ensurePrivateFolder(m_address.dataFolder);
    } catch (const std::exception& e) {
        m_error = QString::fromStdString(e.what());
        return Claim::unavailable;
    }
    const DataFolderLock::Result lock = DataFolderLock::acquire(m_address.dataFolder);
    if (lock.outcome == DataFolderLock::Outcome::busy)
        return Claim::secondary;
    if (lock.outcome == DataFolderLock::Outcome::failed) {
        m_error = lock.error;
        return Claim::unavailable;
    }
    return Claim::primary;
}

SingleInstance::Claim SingleInstance::claim()
{
    const Claim lock = claimLockOnly();
    if (lock == Claim::primary)
        listen();
    return lock;
}

void SingleInstance::deliver(Activation activation)
{
    qsizetype characters = 0;
    for (const QString& uri : std::as_const(activation.uris))
        characters += uri.size();
    // The socket's line limit, for callers on the bus as well; the focus request still counts.
    if (activation.uris.size() > kMaxLinks || characters > InstanceSocketServer::kMaxLineBytes) {
        kLog.warn(QStringLiteral("A launch handed over %1 links of %2 characters in all; they are ignored")
                      .arg(activation.uris.size())
                      .arg(characters));
        activation.uris.clear();
    }
    Q_EMIT activated(activation);
}

namespace {

// `socketPath`'s folder below `base`, or nullopt when it does not lie below it.
std::optional<QString> folderBelow(const QString& base, const QString& socketPath)
{
    const QString relative = QDir(base).relativeFilePath(QFileInfo(socketPath).absolutePath());
    if (relative.isEmpty() || relative == QLatin1String(".") || relative.startsWith(QLatin1String(".."))
        || QDir::isAbsolutePath(relative))
        return std::nullopt;
    return relative;
}

// The private folder `record` names, or empty.
QString recordedFolder(const QString& record)
{
    if (record.isEmpty() || !QFileInfo(record).isFile())
        return {};
    return QString::fromUtf8(readFile(record)).trimmed();
}

// `socketPath` moved from the usual runtime folder to `folder`.
QString socketIn(const QString& folder, const InstanceAddress& address)
{
    const QString usualFolder = QFileInfo(QFileInfo(address.socketPath).absolutePath()).absolutePath();
    return QDir(folder).filePath(QDir(usualFolder).relativeFilePath(address.socketPath));
}

bool isPrivateBelow(const QString& base, const QString& relative, bool create)
{
    try {
        requirePrivateFolder(base, relative, create);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The socket to listen on: the usual one when its folders are private, else (temporary folder
// only) one in a fresh private folder, recorded for later launches. Throws IoError.
QString listenPath(const InstanceAddress& address)
{
    const std::optional<QString> usual = folderBelow(address.runtimeBase, address.socketPath);
    if (!usual)
        throw IoError("The socket '" + toStd(address.socketPath) + "' is not in the runtime folder");
    try {
        requirePrivateFolder(address.runtimeBase, *usual, true);
        return address.socketPath;
    } catch (const std::exception& e) {
        if (address.freshFolderRecord.isEmpty())
            throw;
        kLog.warn(QString::fromStdString(e.what()) + QStringLiteral("; a fresh private folder stands in"));
    }
    // The temporary folder is everyone's: the usual name was taken first by someone else. A
    // folder of a random name serves instead, and the data folder (the user's alone) records it
    // for later launches; the one recorded before serves again while it is still private.
    const QString appFolder = QFileInfo(*usual).fileName();
    QString fresh = recordedFolder(address.freshFolderRecord);
    if (fresh.isEmpty() || QFileInfo(fresh).absolutePath() != address.runtimeBase
        || !isPrivateBelow(address.runtimeBase, QFileInfo(fresh).fileName() + u'/' + appFolder, true)) {
        // No longer than the usual name: a socket's path has little room (108 bytes).
        fresh = makeFreshPrivateFolder(address.runtimeBase,
                                       QStringLiteral("appshell-") + QString::number(currentUid()) + u'-');
        requirePrivateFolder(address.runtimeBase, QFileInfo(fresh).fileName() + u'/' + appFolder, true);
        writeFileAtomic(address.freshFolderRecord, fresh.toUtf8());
    }
    return socketIn(fresh, address);
}

// The sockets a later launch tries: the usual one and the recorded one, each only while its
// folders are private.
QStringList handOffPaths(const InstanceAddress& address)
{
    QStringList paths;
    const std::optional<QString> usual = folderBelow(address.runtimeBase, address.socketPath);
    if (usual && isPrivateBelow(address.runtimeBase, *usual, false))
        paths << address.socketPath;
    const QString fresh = recordedFolder(address.freshFolderRecord);
    if (usual && !fresh.isEmpty() && QFileInfo(fresh).absolutePath() == address.runtimeBase
        && isPrivateBelow(address.runtimeBase, QFileInfo(fresh).fileName() + u'/' + QFileInfo(*usual).fileName(),
                          false))
        paths << socketIn(fresh, address);
    return paths;
}

}  // namespace

void SingleInstance::listen()
{
    if (!m_socket) {
        m_socket = new InstanceSocketServer(this);
        connect(m_socket, &InstanceSocketServer::activated, this, &SingleInstance::deliver);
        try {
            m_socket->listen(listenPath(m_address));
        } catch (const std::exception& e) {
            // The folder is ours all the same; only launches without a bus cannot reach us.
            kLog.warn(QString::fromStdString(e.what()));
        }
    }
}

QCoro::Task<> SingleInstance::registerOnBus()
{
    if (!m_bus) {
        m_bus = new DesktopApplicationService(m_address.busName, this);
        connect(m_bus, &DesktopApplicationService::activated, this, &SingleInstance::deliver);
    }
    QCoro::Task<bool> registering = m_bus->registerOnBus();
    co_await std::move(registering);
}

QCoro::Task<bool> SingleInstance::handOff(Activation activation, std::chrono::milliseconds deadline)
{
    const InstanceAddress address = m_address;
    const auto end = Clock::now() + deadline;
    const auto left = [end] {
        return std::max(std::chrono::milliseconds(1),
                        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    };
    // The running shell may still be coming up (two launches at once): it listens on its socket
    // right after it took the lock, and owns its bus name a moment later.
    while (Clock::now() < end) {
        QCoro::Task<bool> overBus =
            sendToDesktopApplication(address.busName, activation, std::min(kAttemptTimeout, left()));
        if (co_await std::move(overBus))
            co_return true;
        // Asked on every round: the running shell may make its folder in the meantime.
        for (const QString& path : handOffPaths(address)) {
            QCoro::Task<bool> overSocket = sendToInstanceSocket(path, activation, std::min(kAttemptTimeout, left()));
            if (co_await std::move(overSocket))
                co_return true;
        }
        QTimer pause;
        pause.setSingleShot(true);
        pause.start(std::min(std::chrono::milliseconds(50), left()));
        co_await pause;
    }
    co_return false;
}

}  // namespace appshell
