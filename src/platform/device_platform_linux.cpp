#include "platform/device_platform_linux.h"

#include "build_settings.h"
#include "common/errors.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QNetworkInterface>
#include <QSysInfo>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <openssl/evp.h>
#include <openssl/hmac.h>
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

// The id of this machine for this application alone, as systemd derives one
// (sd_id128_get_machine_app_specific): HMAC-SHA256 keyed by the 128-bit machine id over the
// 128-bit application id, the first 16 bytes marked as a version 4 UUID. Stable per machine and
// application, the same for every user, and the machine id cannot be read back from it. Empty
// when the machine id is not 32 hex digits.
QString appSpecificMachineId(const QByteArray& machineIdText)
{
    const QByteArray text = machineIdText.trimmed();
    const QByteArray key = QByteArray::fromHex(text);
    if (text.size() != 32 || key.size() != 16 || key.toHex() != text.toLower())
        return {};
    // The application's own 128-bit id: the first half of SHA-256 over its reverse-DNS name.
    const QByteArray appName(build::appId.data(), qsizetype(build::appId.size()));
    unsigned char appId[EVP_MAX_MD_SIZE];
    unsigned int appIdSize = 0;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macSize = 0;
    if (EVP_Digest(appName.constData(), size_t(appName.size()), appId, &appIdSize, EVP_sha256(), nullptr) != 1
        || !HMAC(EVP_sha256(), key.constData(), int(key.size()), appId, 16, mac, &macSize) || macSize < 16)
        return {};
    mac[6] = (mac[6] & 0x0F) | 0x40;
    mac[8] = (mac[8] & 0x3F) | 0x80;
    const QByteArray hex = QByteArray(reinterpret_cast<const char*>(mac), 16).toHex();
    return QString::fromLatin1(hex.left(8) + '-' + hex.mid(8, 4) + '-' + hex.mid(12, 4) + '-' + hex.mid(16, 4) + '-'
                               + hex.mid(20));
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

std::unique_ptr<DevicePlatform> DevicePlatform::create() { return std::make_unique<LinuxDevicePlatform>(); }

std::optional<QString> LinuxDevicePlatform::productUuid()
{
    // The firmware's UUID is readable by root alone, so root and user runs on one machine would
    // get different ids: the device id comes from the machine id only (deviceInfo).
    return std::nullopt;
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
    const QString deviceId = appSpecificMachineId(readSmallFile(m_paths.machineId).value_or(QByteArray()));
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
    info["productName"] =
        toStd(osRelease.value(QStringLiteral("PRETTY_NAME"), osRelease.value(QStringLiteral("NAME"))));
    info["releaseId"] = toStd(osRelease.value(QStringLiteral("VERSION_ID")));
    info["deviceId"] = toStd(deviceId);
    // The keys of a Windows version record and registry that Linux has no counterpart for are
    // there, as null, so a page reads the same map everywhere (docs/bridge.md has the table).
    for (const char* key : {"platformId", "csdVersion", "servicePackMajor", "servicePackMinor", "suitMask",
                            "productType", "reserved", "digitalProductId", "registeredOwner"})
        info[key] = nullptr;
    // The kernel's whole build line: release, build and machine ("uname -rvm").
    info["buildLabEx"] =
        toStd(release + u' ' + QString::fromLocal8Bit(uts.version) + u' ' + QString::fromLocal8Bit(uts.machine));
    // Local time without a zone, as the other platforms give it; null where the file system
    // keeps no birth time.
    const QDateTime installed = QFileInfo(m_paths.installRoot).birthTime();
    info["installDate"] = installed.isValid()
                              ? Json(toStd(installed.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"))))
                              : Json(nullptr);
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
