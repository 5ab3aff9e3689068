// LinuxDevicePlatform on files of the test's own (machine id, os-release) and on this machine, and
// the desktop URL launcher's refusals. What the bridge makes of these answers (the failure text
// of a missing id, the added `platform`, the dropped loopback and link-local addresses) is tested
// against a double in tests/unit/bridge/test_device_actions.cpp.
#include "common/url_text.h"
#include "platform/device_platform_linux.h"
#include "platform/url_launcher.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace appshell;

namespace {
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

std::string deviceIdOf(LinuxDevicePlatform& os) { return os.deviceInfo()["deviceId"].get<std::string>(); }

class LinuxPlatform : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        paths.machineId = dir.filePath("machine-id");
        paths.osRelease = dir.filePath("os-release");
        writeFile(paths.machineId, "0123456789ABCDEF0123456789abcdef\n");
        writeFile(paths.osRelease, "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                                   "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nID=debian\n# comment\n");
    }

    QTemporaryDir dir;
    LinuxDevicePlatform::Paths paths;
};
}  // namespace

// The machine id of the fixture, 0123456789abcdef0123456789abcdef, for "dev.appshell.desktop".
// The value is what `systemd-id128 machine-id --app-specific=1e99c208f9c0585371b93c738e1c1684`
// prints for that machine id (the application id is SHA-256("dev.appshell.desktop")[0..16]).
constexpr const char* kFixtureDeviceId = "60cbca19-f136-413b-9d9d-65d0565ff652";

TEST_F(LinuxPlatform, DeviceIdIsTheMachinesIdForThisApplication)
{
    {
        LinuxDevicePlatform os(paths);
        // Root can read the firmware's UUID and users cannot: the platform offers none, so both
        // get the id derived from the machine id, and neither the raw machine id.
        EXPECT_EQ(os.productUuid(), std::nullopt);
        EXPECT_EQ(deviceIdOf(os), kFixtureDeviceId);
    }
    // Not 32 hex digits: no id (empty text; the bridge turns that into its failure).
    for (const QByteArray& bad : {QByteArray("\n"), QByteArray("0123456789abcdef0123456789abcdeg\n"),
                                  QByteArray("0123456789abcdef0123456789abcdef00\n")}) {
        writeFile(paths.machineId, bad);
        LinuxDevicePlatform os(paths);
        EXPECT_EQ(deviceIdOf(os), "") << bad.toStdString();
    }
}

TEST_F(LinuxPlatform, DeviceIdMatchesSystemdsAppSpecificIdOnThisMachine)
{
    if (!QFile::exists("/etc/machine-id") || QStandardPaths::findExecutable("systemd-id128").isEmpty())
        GTEST_SKIP() << "needs /etc/machine-id and systemd-id128";
    QProcess tool;
    tool.start("systemd-id128", {"machine-id", "--app-specific=1e99c208f9c0585371b93c738e1c1684", "--uuid"});
    ASSERT_TRUE(tool.waitForFinished(10000));
    if (tool.exitCode() != 0)
        GTEST_SKIP() << "systemd-id128 has no machine id here";
    LinuxDevicePlatform os;
    EXPECT_EQ(deviceIdOf(os), tool.readAllStandardOutput().trimmed().toStdString());
}

TEST_F(LinuxPlatform, WithoutAMachineIdTheDeviceIdIsEmptyAndTheRestIsRead)
{
    QFile::remove(paths.machineId);
    LinuxDevicePlatform os(paths);
    const Json info = os.deviceInfo();
    EXPECT_EQ(info["deviceId"], "");
    EXPECT_EQ(info["productId"], "debian");
}

TEST_F(LinuxPlatform, DeviceInfoHoldsTheLinuxKeysAndIsReadOnce)
{
    LinuxDevicePlatform os(paths);
    EXPECT_EQ(os.name(), "linux");
    const Json info = os.deviceInfo();
    EXPECT_EQ(info["productName"], "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(info["displayVersion"], "12 (bookworm)");
    EXPECT_EQ(info["releaseId"], "12");
    EXPECT_EQ(info["productId"], "debian");
    EXPECT_EQ(info["editionId"], "");
    EXPECT_EQ(info["deviceId"], kFixtureDeviceId);
    EXPECT_GE(info["numberOfCores"].get<int>(), 1);
    EXPECT_GT(info["systemMemoryInMegabytes"].get<int64_t>(), 0);
    EXPECT_FALSE(info["computerName"].get<std::string>().empty());
    EXPECT_GT(info["majorVersion"].get<int>(), 2);
    EXPECT_FALSE(info.contains("platform"));  // the bridge adds it

    // Every key a page may read on any platform is there: a Linux value, or null where Linux has
    // no counterpart.
    enum Kind { text, number, null, textOrNull };
    const std::pair<const char*, Kind> keys[] = {
        {"computerName", text},     {"numberOfCores", number},  {"systemMemoryInMegabytes", number},
        {"userName", text},         {"majorVersion", number},   {"minorVersion", number},
        {"buildNumber", number},    {"platformId", null},       {"csdVersion", null},
        {"servicePackMajor", null}, {"servicePackMinor", null}, {"suitMask", null},
        {"productType", null},      {"reserved", null},         {"buildLab", text},
        {"buildLabEx", text},       {"digitalProductId", null}, {"displayVersion", text},
        {"editionId", text},        {"productId", text},        {"productName", text},
        {"registeredOwner", null},  {"releaseId", text},        {"installDate", textOrNull},
        {"deviceId", text},
    };
    for (const auto& [key, kind] : keys) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(info.contains(key));
        const Json& value = info[key];
        switch (kind) {
        case text: EXPECT_TRUE(value.is_string()) << value.dump(); break;
        case number: EXPECT_TRUE(value.is_number_integer()) << value.dump(); break;
        case null: EXPECT_TRUE(value.is_null()) << value.dump(); break;
        case textOrNull: EXPECT_TRUE(value.is_string() || value.is_null()) << value.dump(); break;
        }
    }
    EXPECT_TRUE(info["buildLabEx"].get<std::string>().starts_with(info["kernelRelease"].get<std::string>() + " "));

    writeFile(paths.osRelease, "PRETTY_NAME=\"Changed\"\n");
    EXPECT_EQ(os.deviceInfo()["productName"], "Debian GNU/Linux 12 (bookworm)");
}

// The install date is the birth of the root file system, in local time without a zone; a file
// system that keeps no birth time gives null.
TEST_F(LinuxPlatform, InstallDateIsTheRootsBirthInLocalTime)
{
    paths.installRoot = dir.path();
    LinuxDevicePlatform os(paths);
    const Json date = os.deviceInfo()["installDate"];
    const QDateTime born = QFileInfo(dir.path()).birthTime();
    if (!born.isValid()) {
        EXPECT_TRUE(date.is_null()) << date.dump();
        GTEST_SKIP() << "this file system keeps no birth time";
    }
    ASSERT_TRUE(date.is_string()) << date.dump();
    const QString text = QString::fromStdString(date.get<std::string>());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}$"))
                    .match(text)
                    .hasMatch())
        << text.toStdString();
    const QDateTime read = QDateTime::fromString(text, Qt::ISODateWithMs);
    EXPECT_LE(std::abs(read.secsTo(QDateTime::currentDateTime())), 60) << "the folder was made just now";

    paths.installRoot = dir.filePath(QStringLiteral("missing"));
    EXPECT_TRUE(LinuxDevicePlatform(paths).deviceInfo()["installDate"].is_null());
}

TEST_F(LinuxPlatform, UptimeFollowsTheBootClock)
{
    LinuxDevicePlatform os(paths);
    QFile proc("/proc/uptime");
    ASSERT_TRUE(proc.open(QIODevice::ReadOnly));
    const double procSeconds = proc.readAll().split(' ').at(0).toDouble();
    EXPECT_NEAR(double(os.uptimeMs()) / 1000.0, procSeconds, 2.0);
}

TEST_F(LinuxPlatform, InterfaceAddressesIncludeLoopbackForTheHandlerToDrop)
{
    LinuxDevicePlatform os(paths);
    bool sawLoopback = false;
    for (const InterfaceAddress& a : os.interfaceAddresses()) {
        sawLoopback |= a.address.isLoopback();
        EXPECT_FALSE(a.interfaceName.isEmpty()) << a.address.toString().toStdString();
    }
    EXPECT_TRUE(sawLoopback);
}

namespace {
// The gate in front of a desktop that would open anything: what reaches it is what the gate let by.
class RecordingDesktop final : public appshell::UrlLauncher {
public:
    using UrlLauncher::UrlLauncher;
    QStringList opened;

protected:
    bool openUrl(const QUrl& url, Mode) override
    {
        opened << url.toString(QUrl::FullyEncoded);
        return true;
    }
};
}  // namespace

TEST(UrlLauncherGate, OnlyTheWebMailPhoneAndTheListedSchemesReachTheDesktop)
{
    RecordingDesktop desktop(
        {.app = {QStringLiteral("AppShell"), QStringLiteral("bad scheme")},
         .payment = {QStringLiteral("upi"), QStringLiteral("file"), QStringLiteral("javascript")}});
    struct Row {
        const char* url;
        const char* opened;  // nullptr: refused
    };
    const Row rows[] = {
        {"https://pay.example/x?a=1", "https://pay.example/x?a=1"},
        {"HTTP://pay.example/", "http://pay.example/"},
        {"mailto:a@b.example", "mailto:a@b.example"},
        {"tel:+4930123456", "tel:+4930123456"},
        {"appshell://open/item?id=7", "appshell://open/item?id=7"},
        {"UPI://pay?pa=x@bank", "upi://pay?pa=x@bank"},
        // Never, whatever a setting lists.
        {"file:///etc/passwd", nullptr},
        {"file:///etc/passwd?://evil/x", nullptr},
        {"javascript:alert(1)", nullptr},
        {"data:text/html,<script>1</script>", nullptr},
        {"blob:https://pay.example/1", nullptr},
        {"about:blank", nullptr},
        {"intent://pay#Intent;scheme=upi;end", nullptr},
        // Not listed.
        {"smb://attacker.example/share", nullptr},
        {"sftp://attacker.example/", nullptr},
        {"market://details?id=com.bank", nullptr},
        // Not an absolute URL, or the web without a place.
        {"-h", nullptr},
        {"relative/path", nullptr},
        {"", nullptr},
        {"https:/no-host", nullptr},
    };
    for (const Row& row : rows) {
        desktop.opened.clear();
        const bool launched =
            desktop.launch(QUrl(QString::fromUtf8(row.url)), appshell::UrlLauncher::Mode::externalApplication);
        EXPECT_EQ(launched, row.opened != nullptr) << row.url;
        EXPECT_EQ(desktop.opened, row.opened ? QStringList {QString::fromUtf8(row.opened)} : QStringList()) << row.url;
    }
    EXPECT_TRUE(desktop.isAppScheme(QStringLiteral("APPSHELL")));
    EXPECT_FALSE(desktop.isAppScheme(QStringLiteral("upi")));
    EXPECT_FALSE(desktop.allowedSchemes().contains(QStringLiteral("bad scheme")));

    // A folder of the shell's own is the one file: URL, and only a folder that exists.
    QTemporaryDir dir;
    desktop.opened.clear();
    EXPECT_TRUE(desktop.showFolder(dir.path()));
    EXPECT_FALSE(desktop.showFolder(dir.filePath(QStringLiteral("missing"))));
    EXPECT_FALSE(desktop.showFolder(QStringLiteral("relative")));
    EXPECT_EQ(desktop.opened, QStringList {QUrl::fromLocalFile(dir.path()).toString(QUrl::FullyEncoded)});
}

TEST(UrlLauncherGate, SchemeAndBodyArePutTogetherAsParts)
{
    struct Row {
        const char* scheme;
        const char* body;
        const char* url;  // nullptr: none
    };
    const Row rows[] = {
        {"upi", "pay?pa=x@bank&am=1", "upi://pay?pa=x@bank&am=1"},
        {"UPI", "pay", "upi://pay"},
        {"web+pay", "x/y", "web+pay://x/y"},
        {"file:///etc/passwd?", "evil/x", nullptr},
        {"javascript:alert(1)//", "x", nullptr},
        {"up i", "pay", nullptr},
        {"1upi", "pay", nullptr},
        {"", "pay", nullptr},
        {"upi", "pay x[", nullptr},
    };
    for (const Row& row : rows) {
        const std::optional<QUrl> url =
            appshell::urlWithScheme(QString::fromUtf8(row.scheme), QString::fromUtf8(row.body));
        if (row.url)
            EXPECT_EQ(url ? url->toString(QUrl::FullyEncoded) : QStringLiteral("(none)"), QString::fromUtf8(row.url))
                << row.scheme;
        else
            EXPECT_FALSE(url) << row.scheme << " gave " << url->toString().toStdString();
    }
}

TEST(DesktopUrlLauncher, RefusesTextsThatAreNotAbsoluteUrls)
{
    const std::unique_ptr<appshell::UrlLauncher> launcher = appshell::UrlLauncher::create();
    for (const char* text : {"-h", "--help", "relative/path", ""})
        EXPECT_FALSE(launcher->launch(QUrl(QString::fromUtf8(text)), appshell::UrlLauncher::Mode::externalApplication))
            << text;
}
