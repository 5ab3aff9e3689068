#include "app/single_instance.h"

#include "build_settings.h"
#include "common/errors.h"
#include "common/file_util.h"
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
    return address;
}

InstanceAddress InstanceAddress::forThisProcess()
{
    const QString appId = QString::fromUtf8(build::appId.data(), qsizetype(build::appId.size()));
    // Without XDG_RUNTIME_DIR (no login session: containers, CI) a private folder in the
    // temporary folder stands in; the socket's folder is made 0700 either way.
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        runtime = QDir::tempPath() + QStringLiteral("/appshell-runtime-") + QString::number(currentUid());
    return of(settings::appSupportDir(), appId, QDir::homePath() + QStringLiteral("/.local/share/") + appId, runtime);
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

void SingleInstance::listen()
{
    if (!m_socket) {
        m_socket = new InstanceSocketServer(this);
        connect(m_socket, &InstanceSocketServer::activated, this, &SingleInstance::deliver);
        try {
            m_socket->listen(m_address.socketPath);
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
        QCoro::Task<bool> overSocket =
            sendToInstanceSocket(address.socketPath, activation, std::min(kAttemptTimeout, left()));
        if (co_await std::move(overSocket))
            co_return true;
        QTimer pause;
        pause.setSingleShot(true);
        pause.start(std::min(std::chrono::milliseconds(50), left()));
        co_await pause;
    }
    co_return false;
}

}  // namespace appshell
