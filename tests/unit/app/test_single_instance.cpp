// One shell per data folder: the folder's lock between processes, the address of a folder's
// shell, and a second launch's hand-over through the private socket and the session bus.
#include "app/single_instance.h"
#include "common/file_util.h"
#include "platform/data_folder_lock.h"
#include "platform/desktop_application.h"
#include "platform/instance_socket.h"
#include "support/test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

using namespace appshell;
using namespace appshell::test;

namespace {

const QString kAppId = QStringLiteral("dev.appshell.desktop");

class SingleInstanceTest : public ::testing::Test {
public:
    SingleInstanceTest()
    {
        // The socket path, whatever session the tests run in; no bus unless a case starts one.
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

    InstanceAddress addressOf(const QString& name) const
    {
        return InstanceAddress::of(root.filePath(name), kAppId, root.filePath(QStringLiteral("home")), runtime.path());
    }

    // Another process that holds `folder`'s lock until it is killed; its output says when.
    std::unique_ptr<QProcess> holdLock(const QString& folder)
    {
        QDir().mkpath(folder);
        auto holder = std::make_unique<QProcess>();
        // --no-fork: the lock holder is the program itself, so killing it frees the lock.
        holder->start(QStringLiteral("flock"),
                      {QStringLiteral("--no-fork"), DataFolderLock::lockFilePath(folder), QStringLiteral("sh"),
                       QStringLiteral("-c"), QStringLiteral("echo locked; exec sleep 60")});
        EXPECT_TRUE(holder->waitForReadyRead(5000));
        return holder;
    }

    QTemporaryDir root;
    QTemporaryDir runtime;
};

TEST_F(SingleInstanceTest, AddressNamesTheFolder)
{
    const InstanceAddress home = addressOf(QStringLiteral("home"));
    EXPECT_EQ(home.busName, kAppId);
    EXPECT_EQ(desktopApplicationPath(home.busName), QStringLiteral("/dev/appshell/desktop"));

    const InstanceAddress other = addressOf(QStringLiteral("other"));
    EXPECT_TRUE(other.busName.startsWith(kAppId + QStringLiteral(".f"))) << other.busName.toStdString();
    EXPECT_TRUE(isValidBusName(other.busName));
    EXPECT_NE(other.socketPath, home.socketPath);
    EXPECT_TRUE(other.socketPath.startsWith(runtime.path() + QStringLiteral("/") + kAppId + QStringLiteral("/")));
    // The same folder however it is written.
    const InstanceAddress again = addressOf(QStringLiteral("x/../other/"));
    EXPECT_EQ(again.busName, other.busName);
    EXPECT_EQ(again.socketPath, other.socketPath);
}

TEST_F(SingleInstanceTest, BusNamesAreChecked)
{
    for (const char* valid : {"dev.appshell.desktop", "a.b", "org.example.My_App-2"})
        EXPECT_TRUE(isValidBusName(QString::fromLatin1(valid))) << valid;
    for (const char* invalid : {"", "appshell", "a..b", "a.2b", ".a.b", "a.b.", "a.b/c", "a.b c"})
        EXPECT_FALSE(isValidBusName(QString::fromLatin1(invalid))) << invalid;
}

TEST_F(SingleInstanceTest, AFolderHeldByAnotherProcessIsNotClaimed_ThenTakenOverWhenItIsKilled)
{
    const InstanceAddress address = addressOf(QStringLiteral("held"));
    auto holder = holdLock(address.dataFolder);
    SingleInstance second(address);
    EXPECT_EQ(second.claim(), SingleInstance::Claim::secondary);
    EXPECT_FALSE(QFileInfo::exists(address.socketPath)) << "a second launch must not listen";
    // kill -9: nothing of the holder runs its clean-up; the kernel frees the lock.
    holder->kill();
    holder->waitForFinished();
    EXPECT_EQ(second.claim(), SingleInstance::Claim::primary);
    EXPECT_TRUE(QFileInfo::exists(address.socketPath));
}

TEST_F(SingleInstanceTest, TheFolderAndItsSocketAreTheUsersAlone)
{
    const InstanceAddress address = addressOf(QStringLiteral("private"));
    SingleInstance first(address);
    ASSERT_EQ(first.claim(), SingleInstance::Claim::primary);
    EXPECT_EQ(QFileInfo(address.dataFolder).permissions() & 0x0077, 0);
    const QFileInfo socketFolder(QFileInfo(address.socketPath).absolutePath());
    EXPECT_EQ(socketFolder.permissions(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                              | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
    EXPECT_EQ(QFileInfo(address.socketPath).permissions() & 0x0177, 0);
    EXPECT_EQ(QFileInfo(DataFolderLock::lockFilePath(address.dataFolder)).permissions() & 0x0077, 0);
}

TEST_F(SingleInstanceTest, AFolderThatCannotBeMadeIsLeftToStartUp)
{
    QFile file(root.filePath(QStringLiteral("file")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    SingleInstance instance(addressOf(QStringLiteral("file/data")));
    EXPECT_EQ(instance.claim(), SingleInstance::Claim::unavailable);
    EXPECT_TRUE(instance.error().contains(QStringLiteral("Not a directory"))) << instance.error().toStdString();
}

TEST_F(SingleInstanceTest, ASecondLaunchHandsItsLinksAndTokensOverTheSocket)
{
    const InstanceAddress address = addressOf(QStringLiteral("running"));
    SingleInstance running(address);
    ASSERT_EQ(running.claim(), SingleInstance::Claim::primary);
    std::vector<Activation> received;
    QObject::connect(&running, &SingleInstance::activated, [&](const Activation& a) { received.push_back(a); });

    SingleInstance launch(address);
    const Activation sent {{QStringLiteral("appshell://open/item?id=7"), QStringLiteral("appshell://b")},
                           QStringLiteral("wl-token"),
                           QStringLiteral("x11-id_TIME0")};
    EXPECT_TRUE(run(launch.handOff(sent)));
    ASSERT_TRUE(spinUntil([&] { return !received.empty(); }));
    EXPECT_EQ(received[0].uris, sent.uris);
    EXPECT_EQ(received[0].activationToken, sent.activationToken);
    EXPECT_EQ(received[0].startupId, sent.startupId);

    // A bare activation: no links, just the window to the front.
    EXPECT_TRUE(run(launch.handOff(Activation {})));
    ASSERT_TRUE(spinUntil([&] { return received.size() == 2; }));
    EXPECT_TRUE(received[1].uris.isEmpty());

    // A flood of links still brings the window forward, without the links.
    Activation flood;
    for (int i = 0; i < 17; ++i)
        flood.uris << QStringLiteral("appshell://x/%1").arg(i);
    flood.activationToken = QStringLiteral("wl-token-2");
    EXPECT_TRUE(run(launch.handOff(flood)));
    ASSERT_TRUE(spinUntil([&] { return received.size() == 3; }));
    EXPECT_TRUE(received[2].uris.isEmpty());
    EXPECT_EQ(received[2].activationToken, flood.activationToken);
}

TEST_F(SingleInstanceTest, HandOffToNobodyGivesUpInTime)
{
    SingleInstance launch(addressOf(QStringLiteral("nobody")));
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(
        run(launch.handOff(Activation {{QStringLiteral("appshell://x")}, {}, {}}, std::chrono::milliseconds(400))));
    EXPECT_GE(timer.elapsed(), 350);
    EXPECT_LT(timer.elapsed(), 1500);
}

TEST_F(SingleInstanceTest, MalformedOrEndlessMessagesAreDropped)
{
    const InstanceAddress address = addressOf(QStringLiteral("garbage"));
    SingleInstance running(address);
    ASSERT_EQ(running.claim(), SingleInstance::Claim::primary);
    int activations = 0;
    QObject::connect(&running, &SingleInstance::activated, [&](const Activation&) { ++activations; });
    const QByteArray endless(InstanceSocketServer::kMaxLineBytes + 10, 'x');
    for (const QByteArray& bytes :
         {QByteArray("not json\n"), QByteArray("{\"uris\":[1]}\n"), QByteArray("[]\n"), endless}) {
        QLocalSocket socket;
        socket.connectToServer(address.socketPath);
        ASSERT_TRUE(socket.waitForConnected(2000));
        socket.write(bytes);
        // The shell hangs up without an answer.
        EXPECT_TRUE(spinUntil([&] { return socket.state() == QLocalSocket::UnconnectedState; }));
        EXPECT_FALSE(socket.readAll().contains("ok")) << bytes.left(20).toStdString();
    }
    EXPECT_EQ(activations, 0);
    // The shell still takes a proper launch.
    EXPECT_TRUE(run(SingleInstance(address).handOff(Activation {})));
}

// Runs `command` under sh as the user nobody (only root can do that); true when it succeeded.
bool asNobody(const QString& command)
{
    return QProcess::execute(QStringLiteral("setpriv"),
                             {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                              QStringLiteral("--clear-groups"), QStringLiteral("sh"), QStringLiteral("-c"), command})
           == 0;
}

// Without a runtime folder the socket's folder is in the temporary folder, where anyone can make
// "appshell-runtime-<uid>" first: as a folder of theirs (open to all, so that they can move the
// shell's folder away later, or closed, so that the shell cannot make its own), as a link to
// somewhere else, or as a file. None of it keeps a later launch from the running shell, and the
// shell's socket ends up in folders of the user's alone.
TEST_F(SingleInstanceTest, WhatOthersPlantInTheTemporaryFolderNeitherBlocksNorTakesTheHandOver)
{
    const bool asRoot = ::geteuid() == 0;
    const QString usualName = QStringLiteral("appshell-runtime-") + QString::number(::geteuid());
    struct Row {
        const char* name;
        const char* plant;  // sh, in the temporary folder, as nobody when `byNobody`
        bool byNobody;
        // Done as nobody once the shell listens: what an owner of a planted folder could do.
        const char* afterwards;
        bool usualFolderServes;
    };
    const Row rows[] = {
        {"nothing planted", "", false, "", true},
        {"a folder of the user's that others may enter (closed now)", "mkdir -m 0777 U", false, "", true},
        {"another user's folder open to all", "mkdir -m 0777 U", true,
         "mv U/dev.appshell.desktop U/moved; mkdir -m 0777 U/dev.appshell.desktop", false},
        {"another user's closed folder", "mkdir -m 0755 U", true, "", false},
        {"a link to another user's folder", "mkdir -m 0777 theirs && ln -s theirs U", true,
         "mv theirs/dev.appshell.desktop theirs/moved", false},
        {"a link to a folder of the user's", "mkdir -m 0700 mine && ln -s mine U", false, "", false},
        {"a file", "touch U", false, "", false},
        {"the app's folder inside is a link",
         "mkdir -m 0700 U && mkdir -m 0700 elsewhere && "
         "ln -s ../elsewhere U/dev.appshell.desktop",
         false, "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.byNobody && !asRoot) {
            std::printf("skipped without root (another user's files): %s\n", row.name);
            continue;
        }
        // A temporary folder like /tmp: everyone's, sticky.
        QTemporaryDir tmp;
        ASSERT_EQ(::chmod(QFile::encodeName(tmp.path()).constData(), 01777), 0);
        const QString plant = QString::fromLatin1(row.plant).replace(QStringLiteral("U"), usualName);
        const QString inTmp = QStringLiteral("cd '") + tmp.path() + QStringLiteral("' && ");
        if (!plant.isEmpty()) {
            const bool planted =
                row.byNobody ? asNobody(inTmp + plant)
                             : QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"), inTmp + plant}) == 0;
            ASSERT_TRUE(planted);
        }

        const InstanceAddress address = InstanceAddress::inTemporaryFolder(
            root.filePath(QStringLiteral("data")), kAppId, root.filePath(QStringLiteral("home")), tmp.path());
        SingleInstance running(address);
        ASSERT_EQ(running.claim(), SingleInstance::Claim::primary);
        if (*row.afterwards)
            asNobody(inTmp + QString::fromLatin1(row.afterwards).replace(QStringLiteral("U"), usualName));
        std::vector<Activation> received;
        QObject::connect(&running, &SingleInstance::activated, [&](const Activation& a) { received.push_back(a); });

        const Activation sent {{QStringLiteral("appshell://open/item?id=7")}, {}, {}};
        EXPECT_TRUE(run(SingleInstance(address).handOff(sent, std::chrono::milliseconds(1500))));
        EXPECT_TRUE(spinUntil([&] { return received.size() == 1; }, 2000));

        // Where the shell listens: the usual folder, or a fresh one that the data folder names.
        const QString fresh = QFile::exists(address.freshFolderRecord)
                                  ? QString::fromUtf8(readFile(address.freshFolderRecord)).trimmed()
                                  : QString();
        EXPECT_EQ(fresh.isEmpty(), row.usualFolderServes) << fresh.toStdString();
        const QString folder = row.usualFolderServes ? tmp.filePath(usualName) : fresh;
        for (const QString& part : {folder, folder + QStringLiteral("/") + kAppId}) {
            const QFileInfo info(part);
            EXPECT_FALSE(info.isSymLink()) << part.toStdString();
            EXPECT_TRUE(info.isDir()) << part.toStdString();
            EXPECT_EQ(info.ownerId(), ::geteuid()) << part.toStdString();
            EXPECT_EQ(info.permissions() & 0x0077, 0) << part.toStdString();
        }
        // Nothing was made through a link.
        for (const char* target : {"mine", "theirs", "elsewhere"})
            EXPECT_FALSE(QFileInfo::exists(tmp.filePath(QString::fromLatin1(target)) + QStringLiteral("/") + kAppId))
                << target;
        QFile::remove(address.freshFolderRecord);
    }
}

// A private session bus for one case: dbus-daemon on a socket of the test's own.
class SessionBus {
public:
    SessionBus()
    {
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        if (m_daemon.waitForReadyRead(5000))
            address = QString::fromUtf8(m_daemon.readLine().trimmed());
    }
    ~SessionBus()
    {
        m_daemon.kill();
        m_daemon.waitForFinished();
    }
    QString address;

private:
    QProcess m_daemon;
};

TEST_F(SingleInstanceTest, ASecondLaunchHandsOverOnTheSessionBus)
{
    SessionBus bus;
    ASSERT_FALSE(bus.address.isEmpty());
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address.toUtf8());
    // The running shell cannot listen on its socket here: whatever arrives came over the bus.
    InstanceAddress address = addressOf(QStringLiteral("home"));
    address.socketPath = root.filePath(QStringLiteral("not-a-folder/x.sock"));
    QFile blocker(root.filePath(QStringLiteral("not-a-folder")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    SingleInstance running(address);
    ASSERT_EQ(running.claim(), SingleInstance::Claim::primary);
    run(running.registerOnBus());
    std::vector<Activation> received;
    QObject::connect(&running, &SingleInstance::activated, [&](const Activation& a) { received.push_back(a); });

    const Activation sent {{QStringLiteral("appshell://open/item?id=7")}, QStringLiteral("wl-token"), QString()};
    EXPECT_TRUE(run(SingleInstance(address).handOff(sent)));
    ASSERT_TRUE(spinUntil([&] { return !received.empty(); }));
    EXPECT_EQ(received[0].uris, sent.uris);
    EXPECT_EQ(received[0].activationToken, QStringLiteral("wl-token"));
    EXPECT_TRUE(received[0].startupId.isEmpty());
    EXPECT_TRUE(run(SingleInstance(address).handOff(Activation {})));
    ASSERT_TRUE(spinUntil([&] { return received.size() == 2; }));
}

}  // namespace
