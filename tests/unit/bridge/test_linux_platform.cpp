/*
 * Tests the Linux device platform through the dispatcher, on a machine-id file and an os-release
 * file that SetUp writes into the fixture's dir. Each test builds a LinuxDevicePlatform on those
 * paths and points the fixture's device at it before calling an action, so the handler answers
 * from that platform. The device id is checked two ways: against a fixed value derived from the
 * fixture's machine id, and, where the host has the tool, against the real machine. The device
 * info, uptime and network address tests check their keys, the caching and the filtering. A last
 * test checks that the URL launcher refuses texts that are not absolute URLs.
 */
#include "bridge_fixture.h"
#include "platform/device_platform_linux.h"
#include "platform/url_launcher.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace appshell;
using namespace appshell::test;

namespace {
// An ASSERT in a void helper returns only from the helper, so a failed open records a failure and
// skips the write.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

class LinuxPlatform : public BridgeFixture {
public:
    void SetUp() override
    {
        BridgeFixture::SetUp();
        // Only machineId and osRelease are redirected into the test folder. The machine id is
        // written with upper-case digits, yet it still yields kFixtureDeviceId, which comes from
        // the lower-case form.
        paths.machineId = dir.filePath("machine-id");
        paths.osRelease = dir.filePath("os-release");
        writeFile(paths.machineId, "0123456789ABCDEF0123456789abcdef\n");
        // Holds quoted values, an unquoted ID and a comment line; the device info test expects the
        // quotes stripped.
        writeFile(paths.osRelease, "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                                   "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nID=debian\n# comment\n");
    }

    LinuxDevicePlatform::Paths paths;
};
}  // namespace

// The machine id of the fixture, 0123456789abcdef0123456789abcdef, for "dev.appshell.desktop".
// The value is what `systemd-id128 machine-id --app-specific=1e99c208f9c0585371b93c738e1c1684`
// prints for that machine id (the application id is SHA-256("dev.appshell.desktop")[0..16]).
constexpr const char* kFixtureDeviceId = "60cbca19-f136-413b-9d9d-65d0565ff652";

TEST_F(LinuxPlatform, DeviceIdIsTheMachinesIdForThisApplication)
{
    // Root can read the firmware's UUID and users cannot; both must get the same id, and neither
    // the raw machine id.
    for (const bool firmwareReadable : {false, true}) {
        // Removing the file first makes the first round run without product_uuid present.
        QFile::remove(dir.filePath("product_uuid"));
        if (firmwareReadable)
            writeFile(dir.filePath("product_uuid"), "4C4C4544-0051-3010-8052-B4C04F4E4C32\n");
        // A fresh platform each round, so no id read earlier carries over; device points at os,
        // which lives only in this scope.
        LinuxDevicePlatform os(paths);
        device = &os;
        EXPECT_EQ(callAction({{"action", "GET_DEVICE_ID"}}).answer, Json(kFixtureDeviceId)) << firmwareReadable;
        EXPECT_EQ((*callAction({{"action", "GET_DEVICE_INFO"}}).answer)["deviceId"], kFixtureDeviceId);
    }
    // Not 32 hex digits: no id.
    for (const QByteArray& bad : {QByteArray("\n"), QByteArray("0123456789abcdef0123456789abcdeg\n"),
                                  QByteArray("0123456789abcdef0123456789abcdef00\n")}) {
        // Three bad machine ids: an empty line, one with a non-hex letter, and one with 34 digits;
        // each must give the fixed failure text.
        writeFile(paths.machineId, bad);
        LinuxDevicePlatform os(paths);
        device = &os;
        EXPECT_EQ(callAction({{"action", "GET_DEVICE_ID"}}).failure, "Failed to retrieve device ID on linux") << bad.toStdString();
    }
}

TEST_F(LinuxPlatform, DeviceIdMatchesSystemdsAppSpecificIdOnThisMachine)
{
    // Skips unless the host has a machine id and the tool; it then compares against the tool's
    // --uuid output, trimmed of its newline.
    if (!QFile::exists("/etc/machine-id") || QStandardPaths::findExecutable("systemd-id128").isEmpty())
        GTEST_SKIP() << "needs /etc/machine-id and systemd-id128";
    QProcess tool;
    tool.start("systemd-id128", {"machine-id", "--app-specific=1e99c208f9c0585371b93c738e1c1684", "--uuid"});
    ASSERT_TRUE(tool.waitForFinished(10000));
    if (tool.exitCode() != 0)
        GTEST_SKIP() << "systemd-id128 has no machine id here";
    // Built with the default paths, so it reads the host's own files.
    LinuxDevicePlatform os;
    device = &os;
    EXPECT_EQ(callAction({{"action", "GET_DEVICE_ID"}}).answer, Json(tool.readAllStandardOutput().trimmed().toStdString()));
}

TEST_F(LinuxPlatform, DeviceIdFailsWithoutAnyId)
{
    // With no machine-id file, GET_DEVICE_ID answers the failure text.
    QFile::remove(paths.machineId);
    LinuxDevicePlatform os(paths);
    device = &os;
    EXPECT_EQ(callAction({{"action", "GET_DEVICE_ID"}}).failure, "Failed to retrieve device ID on linux");
}

TEST_F(LinuxPlatform, DeviceInfoHoldsTheLinuxKeysAndIsReadOnce)
{
    LinuxDevicePlatform os(paths);
    device = &os;
    // From os-release, PRETTY_NAME gives productName, VERSION gives displayVersion, VERSION_ID
    // gives releaseId and ID gives productId; no key supplies editionId, so it is empty.
    const Json info = *callAction({{"action", "GET_DEVICE_INFO"}}).answer;
    EXPECT_EQ(info["platform"], "linux");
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
    // back() of an object is its last value in iteration order, so platform must be the final key.
    EXPECT_EQ(info.back(), "linux");  // `platform` comes last

    // After os-release is rewritten, the same platform still answers the old name: the info is
    // read once and kept.
    writeFile(paths.osRelease, "PRETTY_NAME=\"Changed\"\n");
    EXPECT_EQ((*callAction({{"action", "GET_DEVICE_INFO"}}).answer)["productName"], "Debian GNU/Linux 12 (bookworm)");
}

TEST_F(LinuxPlatform, UptimeFollowsTheBootClock)
{
    LinuxDevicePlatform os(paths);
    device = &os;
    QFile proc("/proc/uptime");
    ASSERT_TRUE(proc.open(QIODevice::ReadOnly));
    // The first field of /proc/uptime is seconds since boot, while the answer is in milliseconds,
    // so it is divided by 1000 and allowed 2 s of drift.
    const double procSeconds = proc.readAll().split(' ').at(0).toDouble();
    const qint64 answer = callAction({{"action", "GET_SYSTEM_UPTIME"}}).answer->get<qint64>();
    EXPECT_NEAR(double(answer) / 1000.0, procSeconds, 2.0);
}

TEST_F(LinuxPlatform, InterfaceAddressesIncludeLoopbackForTheHandlerToDrop)
{
    LinuxDevicePlatform os(paths);
    bool sawLoopback = false;
    // The platform reports loopback itself; dropping it, along with link-local addresses, is the
    // handler's job.
    for (const InterfaceAddress& a : os.interfaceAddresses())
        sawLoopback |= a.address.isLoopback();
    EXPECT_TRUE(sawLoopback);
    device = &os;
    const Json list = callAction({{"action", "GET_NETWORK_ADDRESSES"}}).answer.value();
    ASSERT_TRUE(list.is_array());
    for (const Json& entry : list) {
        const QHostAddress address(toQString(entry["address"].get<std::string>()));
        EXPECT_FALSE(address.isLoopback() || address.isLinkLocal()) << entry.dump();
    }
}

TEST(DesktopUrlLauncher, RefusesTextsThatAreNotAbsoluteUrls)
{
    // Each text becomes a QUrl; launch must return false for option-like texts, a relative path
    // and an empty one.
    const std::unique_ptr<appshell::UrlLauncher> launcher = appshell::UrlLauncher::create();
    for (const char* text : {"-h", "--help", "relative/path", ""})
        EXPECT_FALSE(launcher->launch(QUrl(QString::fromUtf8(text)), appshell::UrlLauncher::Mode::externalApplication))
            << text;
}
