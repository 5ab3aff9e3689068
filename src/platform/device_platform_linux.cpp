#include "platform/device_platform_linux.h"

#include "common/errors.h"

#include <QFile>
#include <QMap>
#include <QNetworkInterface>
#include <QSysInfo>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace appshell {

namespace {
std::optional<QByteArray> readSmallFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.read(64 * 1024);
}

// os-release lines are KEY=value with optional shell quoting.
QMap<QString, QString> parseOsRelease(const QByteArray& text)
{
    QMap<QString, QString> out;
    for (const QByteArray& raw : text.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        const qsizetype eq = line.indexOf(u'=');
        if (line.startsWith(u'#') || eq <= 0)
            continue;
        QString value = line.mid(eq + 1);
        if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front())
            value = value.mid(1, value.size() - 2).replace(QStringLiteral("\\\""), QStringLiteral("\""));
        out.insert(line.left(eq), value);
    }
    return out;
}

QString userName()
{
    passwd pw {};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::geteuid(), &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
        return QString::fromLocal8Bit(found->pw_name);
    return qEnvironmentVariable("USER");
}

// "6.1.0-18-amd64" -> 6, 1, 0
std::array<int, 3> kernelNumbers(const QString& release)
{
    std::array<int, 3> out {0, 0, 0};
    const QStringList parts = release.section(u'-', 0, 0).split(u'.');
    for (int i = 0; i < 3 && i < parts.size(); ++i)
        out[size_t(i)] = parts[i].toInt();
    return out;
}
}  // namespace

DevicePlatform& DevicePlatform::instance()
{
    static LinuxDevicePlatform platform;
    return platform;
}

std::optional<QString> LinuxDevicePlatform::productUuid()
{
    // Readable by root only on most systems; everyone else falls back to the machine id.
    auto bytes = readSmallFile(m_paths.productUuid);
    if (!bytes)
        return std::nullopt;
    return QString::fromLatin1(*bytes);
}

Json LinuxDevicePlatform::deviceInfo()
{
    if (!m_deviceInfo)
        m_deviceInfo = readDeviceInfo();
    return *m_deviceInfo;
}

Json LinuxDevicePlatform::readDeviceInfo() const
{
    utsname uts {};
    if (::uname(&uts) != 0)
        throw IoError(std::string("uname failed: ") + std::strerror(errno));
    const QString release = QString::fromLocal8Bit(uts.release);
    const auto kernel = kernelNumbers(release);
    const auto osRelease = parseOsRelease(readSmallFile(m_paths.osRelease).value_or(QByteArray()));
    const QString machineId = QString::fromLatin1(readSmallFile(m_paths.machineId).value_or(QByteArray())).trimmed();
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    const qint64 memoryMb = pages > 0 && pageSize > 0 ? qint64(pages) * pageSize / (1024 * 1024) : 0;

    Json info = Json::object();
    info["computerName"] = toStd(QSysInfo::machineHostName());
    info["numberOfCores"] = qint64(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    info["systemMemoryInMegabytes"] = memoryMb;
    info["userName"] = toStd(userName());
    info["majorVersion"] = kernel[0];
    info["minorVersion"] = kernel[1];
    info["buildNumber"] = kernel[2];
    info["kernelRelease"] = toStd(release);
    info["buildLab"] = toStd(QString::fromLocal8Bit(uts.version));
    info["displayVersion"] = toStd(osRelease.value(QStringLiteral("VERSION")));
    info["editionId"] = toStd(osRelease.value(QStringLiteral("VARIANT_ID")));
    info["productId"] = toStd(osRelease.value(QStringLiteral("ID")));
    info["productName"] = toStd(osRelease.value(QStringLiteral("PRETTY_NAME"), osRelease.value(QStringLiteral("NAME"))));
    info["releaseId"] = toStd(osRelease.value(QStringLiteral("VERSION_ID")));
    info["deviceId"] = toStd(machineId);
    return info;
}

qint64 LinuxDevicePlatform::uptimeMs()
{
    timespec ts {};
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0)
        throw IoError(std::string("clock_gettime(CLOCK_BOOTTIME) failed: ") + std::strerror(errno));
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

QList<InterfaceAddress> LinuxDevicePlatform::interfaceAddresses()
{
    QList<InterfaceAddress> out;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& iface : interfaces)
        for (const QNetworkAddressEntry& entry : iface.addressEntries())
            out.push_back({iface.name(), entry.ip()});
    return out;
}

}  // namespace appshell
