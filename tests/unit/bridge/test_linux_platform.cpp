#include "bridge_fixture.h"
#include "platform/device_platform_linux.h"
#include "platform/url_launcher.h"

#include <QFile>
#include <QTemporaryDir>

using namespace appshell;
using namespace appshell::test;

namespace {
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
        paths = {dir.filePath("product_uuid"), dir.filePath("machine-id"), dir.filePath("os-release")};
        writeFile(paths.machineId, "0123456789ABCDEF0123456789abcdef\n");
        writeFile(paths.osRelease, "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                                   "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nID=debian\n# comment\n");
    }

    LinuxDevicePlatform::Paths paths;
};
}  // namespace

TEST_F(LinuxPlatform, DeviceIdPrefersAValidProductUuid)
{
    struct Case {
        std::optional<QByteArray> productUuid;  // nullopt: the file is absent (not root)
        const char* expected;
    };
    const Case cases[] = {
        {QByteArray("4C4C4544-0051-3010-8052-B4C04F4E4C32\n"), "4c4c4544-0051-3010-8052-b4c04f4e4c32"},
        {std::nullopt, "0123456789abcdef0123456789abcdef"},
        {QByteArray("\n"), "0123456789abcdef0123456789abcdef"},
        {QByteArray("ffffffff-ffff-ffff-ffff-ffffffffffff\n"), "0123456789abcdef0123456789abcdef"},
        {QByteArray("00000000-0000-0000-0000-000000000000\n"), "0123456789abcdef0123456789abcdef"},
    };
    for (const Case& c : cases) {
        QFile::remove(paths.productUuid);
        if (c.productUuid)
            writeFile(paths.productUuid, *c.productUuid);
        LinuxDevicePlatform os(paths);
        device = &os;
        EXPECT_EQ(callAction({{"action", "GET_DEVICE_ID"}}).answer, Json(c.expected))
            << c.productUuid.value_or("<absent>").toStdString();
    }
}

TEST_F(LinuxPlatform, DeviceIdFailsWithoutAnyId)
{
    QFile::remove(paths.machineId);
    LinuxDevicePlatform os(paths);
    device = &os;
    EXPECT_EQ(callAction({{"action", "GET_DEVICE_ID"}}).failure, "Failed to retrieve device ID on linux");
}

TEST_F(LinuxPlatform, DeviceInfoHoldsTheLinuxKeysAndIsReadOnce)
{
    LinuxDevicePlatform os(paths);
    device = &os;
    const Json info = *callAction({{"action", "GET_DEVICE_INFO"}}).answer;
    EXPECT_EQ(info["platform"], "linux");
    EXPECT_EQ(info["productName"], "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(info["displayVersion"], "12 (bookworm)");
    EXPECT_EQ(info["releaseId"], "12");
    EXPECT_EQ(info["productId"], "debian");
    EXPECT_EQ(info["editionId"], "");
    EXPECT_EQ(info["deviceId"], "0123456789ABCDEF0123456789abcdef");
    EXPECT_GE(info["numberOfCores"].get<int>(), 1);
    EXPECT_GT(info["systemMemoryInMegabytes"].get<int64_t>(), 0);
    EXPECT_FALSE(info["computerName"].get<std::string>().empty());
    EXPECT_GT(info["majorVersion"].get<int>(), 2);
    EXPECT_EQ(info.back(), "linux");  // `platform` comes last

    writeFile(paths.osRelease, "PRETTY_NAME=\"Changed\"\n");
    EXPECT_EQ((*callAction({{"action", "GET_DEVICE_INFO"}}).answer)["productName"], "Debian GNU/Linux 12 (bookworm)");
}

TEST_F(LinuxPlatform, UptimeFollowsTheBootClock)
{
    LinuxDevicePlatform os(paths);
    device = &os;
    QFile proc("/proc/uptime");
    ASSERT_TRUE(proc.open(QIODevice::ReadOnly));
    const double procSeconds = proc.readAll().split(' ').at(0).toDouble();
    const qint64 answer = callAction({{"action", "GET_SYSTEM_UPTIME"}}).answer->get<qint64>();
    EXPECT_NEAR(double(answer) / 1000.0, procSeconds, 2.0);
}

TEST_F(LinuxPlatform, InterfaceAddressesIncludeLoopbackForTheHandlerToDrop)
{
    LinuxDevicePlatform os(paths);
    bool sawLoopback = false;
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
    for (const char* text : {"-h", "--help", "relative/path", ""})
        EXPECT_FALSE(appshell::UrlLauncher::instance().launch(QUrl(QString::fromUtf8(text)),
                                                              appshell::UrlLauncher::Mode::externalApplication))
            << text;
}
