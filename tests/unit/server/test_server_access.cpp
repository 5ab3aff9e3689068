// Who may reach the local server and what it hands out: the run's secret, other users of the
// machine, links out of the served folders, the URLs the shell gives the page, own origins and
// connection floods.
#include "common/json.h"
#include "unit/server/file_server_fixture.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <sys/resource.h>
#include <unistd.h>

using namespace appshell;
using namespace appshell::test;

namespace {

class ServerAccessTest : public FileServerFixture {
protected:
    FileServer::Options options() const override
    {
        FileServer::Options o;
        // As the app variant lists them: with a path, and with a default port written out.
        o.devOrigins = [] {
            return QStringList {QStringLiteral("http://localhost:5173/app/"), QStringLiteral("http://127.0.0.1:80/")};
        };
        return o;
    }
};

// Another user of this machine, for the commands that need one; empty when this process cannot
// switch users (not root, or no setpriv).
QStringList asNobody()
{
    // Both root rights and setpriv are needed; the returned words are put in front of another
    // command to run it as nobody (uid 65534, as the log check below expects).
    if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        return {};
    return {QStringLiteral("setpriv"), QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
            QStringLiteral("--clear-groups")};
}

// Runs a command while the event loop serves; gives its standard output.
QByteArray runServing(QStringList command, int timeoutMs = 20000)
{
    // The child is polled through spinUntil rather than a blocking wait, so the in-process server
    // keeps answering the requests the child makes.
    QProcess process;
    const QString program = command.takeFirst();
    process.start(program, command);
    spinUntil([&process] { return process.state() == QProcess::NotRunning; }, timeoutMs);
    // On timeout the child is killed and reaped; whatever it printed so far is still returned,
    // possibly nothing.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }
    return process.readAllStandardOutput();
}

QStringList curl(int port, const QByteArray& path)
{
    // -s keeps curl quiet so only the body is captured, -k accepts the server's certificate
    // without verifying it, and --max-time 5 bounds each call.
    return {QStringLiteral("curl"), QStringLiteral("-sk"), QStringLiteral("--max-time"), QStringLiteral("5"),
            QStringLiteral("https://127.0.0.1:%1").arg(port) + QString::fromLatin1(path)};
}

}  // namespace

TEST_F(ServerAccessTest, WithoutTheSecretOnlyHealthAnswers)
{
    writeFile(QStringLiteral("static-sdk-assets/b1/index.html"), "<html>sdk</html>");
    writeFile(QStringLiteral("downloaded-files/p1/a.mp3"), "mp3");
    // writeFile returns the absolute path, which the __custom route takes appended to its prefix.
    const QByteArray custom = writeFile(QStringLiteral("elsewhere/c.txt"), "custom").toUtf8();
    const QByteArray secret = m_server->pathSecret().toLatin1();
    QByteArray wrong = secret;
    // Flipping character 31 gives a string of the same length that differs in one place; this
    // needs a secret longer than 31 characters.
    wrong[31] = wrong[31] == '0' ? '1' : '0';
    // Each target lacks the exact secret as its first path segment: no secret, one altered
    // character, one dropped, upper-cased, extended, the secret with no route, or the secret
    // further down. All must look exactly like an unknown path.
    const QByteArray targets[] = {
        "/sdk/b1/index.html",
        "/__custom" + custom,
        "/downloaded-files/p1/a.mp3",
        "/decrypt-audio?sid=a&p=p1/a.mp3",
        "/" + wrong + "/sdk/b1/index.html",
        "/" + secret.chopped(1) + "/sdk/b1/index.html",
        "/" + secret.toUpper() + "/sdk/b1/index.html",
        "/" + secret + "x/sdk/b1/index.html",
        "/" + secret,
        "/x/" + secret + "/sdk/b1/index.html",
    };
    auto client = connectWithoutSecret();
    for (const QByteArray& target : targets) {
        // OPTIONS is included, so a preflight reveals nothing more than GET or POST does.
        for (const QByteArray method : {"GET", "OPTIONS", "POST"}) {
            const std::optional<RawResponse> response = client->request(method, target);
            ASSERT_TRUE(response) << method.constData() << ' ' << target.constData();
            EXPECT_EQ(response->status, 404) << method.constData() << ' ' << target.constData();
            EXPECT_EQ(response->body, "Not Found") << method.constData() << ' ' << target.constData();
        }
    }
    // Only /health answers without the secret. The same files served with the exact prefix show
    // the 404s above came from the prefix, not from missing files.
    EXPECT_EQ(client->request("GET", "/health")->body, "OK");
    EXPECT_EQ(client->request("GET", "/" + secret + "/sdk/b1/index.html")->body, "<html>sdk</html>");
    EXPECT_EQ(client->request("GET", "/" + secret + "/__custom" + custom)->body, "custom");
}

TEST_F(ServerAccessTest, AnotherUserCannotConnect)
{
    const QStringList nobody = asNobody();
    if (nobody.isEmpty())
        GTEST_SKIP() << "needs root and setpriv to act as another user";
    const QByteArray base = '/' + m_server->pathSecret().toLatin1();
    writeFile(QStringLiteral("__global/g.json"), "{\"secret\":1}");
    // The same command as this user reaches the server: the refusal below is about the user.
    EXPECT_EQ(runServing(curl(m_port, "/health")), "OK");
    EXPECT_EQ(runServing(curl(m_port, base + "/__global/g.json")), "{\"secret\":1}");

    // Capture starts only here, so the first logged body is expected to be the refusal of nobody's
    // connection.
    LogCapture log;
    // Empty output: with -s, curl prints nothing when the server drops the connection.
    EXPECT_EQ(runServing(nobody + curl(m_port, "/health")), "");
    EXPECT_EQ(runServing(nobody + curl(m_port, base + "/__global/g.json")), "");
    ASSERT_FALSE(log.bodies().isEmpty());
    EXPECT_TRUE(
        log.bodies().first().startsWith(QStringLiteral("FileServer [WRN] Refused a connection from user 65534")))
        << log.bodies().first().toStdString();
    // Refused connections are not left counted as open.
    EXPECT_EQ(m_server->openConnections(), 0);
}

TEST_F(ServerAccessTest, LinksDoNotLeadOutOfTheirFolder)
{
    const QString outside = writeFile(QStringLiteral("outside/secret.txt"), "secret");
    writeFile(QStringLiteral("downloaded-files/p1/real.txt"), "real");
    writeFile(QStringLiteral("static-sdk-assets/b1/index.html"), "<html>sdk</html>");
    QDir().mkpath(m_root.filePath(QStringLiteral("projects/p1")));
    // An ASSERT inside the lambda only returns from the lambda, so the test goes on after a failed
    // link.
    const auto link = [this](const QString& target, const QString& at) {
        ASSERT_TRUE(QFile::link(target, m_root.filePath(at))) << at.toStdString();
    };
    // Links cover a file outside, a folder outside, a relative link to a sibling inside, and links
    // in the SDK and project folders.
    link(outside, QStringLiteral("downloaded-files/p1/out.txt"));
    link(QFileInfo(outside).path(), QStringLiteral("downloaded-files/p1/outdir"));
    link(QStringLiteral("real.txt"), QStringLiteral("downloaded-files/p1/in.txt"));
    link(outside, QStringLiteral("static-sdk-assets/b1/out.js"));
    link(outside, QStringLiteral("projects/p1/out.txt"));
    // A real stream session gives the decrypt route a valid sid, so the request reaches its file
    // lookup and fails there.
    const QString sid = m_sessions.initStream(QStringLiteral("a"), QStringLiteral("00112233445566778899aabbccddeeff"),
                                              QStringLiteral("00112233445566778899aabbccddeeff"));
    struct Row {
        QByteArray target;
        int status;
        QByteArray body;
    };
    // Each route answers a link that leaves its folder with its own not-found body, the same as
    // for a missing file.
    const Row rows[] = {
        {"/downloaded-files/p1/out.txt", 404, "File Not Found"},
        {"/downloaded-files/p1/outdir/secret.txt", 404, "File Not Found"},
        {"/sdk/b1/out.js", 404, "SDK Asset Not Found"},
        {"/static-sdk-assets/b1/out.js", 404, "File Not Found"},
        {"/projects/p1/out.txt", 404, "File Not Found"},
        {"/decrypt-audio?sid=" + sid.toLatin1() + "&p=p1/out.txt", 404, "Encrypted file not found"},
        // A link that stays inside is followed.
        {"/downloaded-files/p1/in.txt", 200, "real"},
        {"/downloaded-files/p1/real.txt", 200, "real"},
    };
    auto client = connect();
    for (const Row& row : rows) {
        const std::optional<RawResponse> response = client->request("GET", row.target);
        ASSERT_TRUE(response) << row.target.constData();
        EXPECT_EQ(response->status, row.status) << row.target.constData();
        EXPECT_EQ(response->body, row.body) << row.target.constData();
    }
}

TEST_F(ServerAccessTest, DownloadRootMustBeAnExistingAbsoluteFolderOtherThanTheRoot)
{
    const QString linkToRoot = m_root.filePath(QStringLiteral("root-link"));
    ASSERT_TRUE(QFile::link(QStringLiteral("/"), linkToRoot));
    const QString good = m_root.filePath(QStringLiteral("chosen"));
    QDir().mkpath(good);
    struct Row {
        QString root;
        bool accepted;
    };
    // "/tmp/.." and a link to "/" both name the root once resolved, so the check must work on the
    // resolved path, not the text.
    const Row rows[] = {
        {QStringLiteral("/"), false},
        {QStringLiteral("/tmp/.."), false},
        {linkToRoot, false},
        {QStringLiteral("relative/folder"), false},
        {m_root.filePath(QStringLiteral("no-such-folder")), false},
        {good, true},
    };
    for (const Row& row : rows) {
        // Each row is stored as the global download_root record and then reloaded, as it would be
        // at startup.
        m_storage->saveRecord(StorageNamespace::global, QStringLiteral("download_root"),
                              Json {{"activePath", toStd(row.root)}});
        m_storage->loadDownloadRoot();
        EXPECT_EQ(m_storage->downloadRoot().has_value(), row.accepted) << row.root.toStdString();
        // A refused root never lets the route reach files outside the data folders.
        EXPECT_EQ(get("/downloaded-files/etc/hostname")->status, 404) << row.root.toStdString();
    }
}

TEST_F(ServerAccessTest, HandedOutUrlsFetchTheFilesTheyName)
{
    // Each name holds characters with a meaning in URLs (space, '%', '#', '?', '+', '&', '=',
    // ';'), non-ASCII text, or "...". The handed-out URL must encode them so the server decodes
    // back to exactly this name.
    const QString names[] = {
        QStringLiteral("a b.mp3"),   QStringLiteral("%41.txt"), QStringLiteral("a#b"),
        QStringLiteral("a?b"),       QStringLiteral("100%"),    QStringLiteral("caf\u00e9 \u4e2d.txt"),
        QStringLiteral("a+b&c=d;e"), QStringLiteral("..."),
    };
    auto client = connectWithoutSecret();
    const QString origin = QStringLiteral("https://localhost:%1").arg(m_port);
    for (const QString& name : names) {
        writeFile(QStringLiteral("downloaded-files/p1/") + name, name.toUtf8());
        // value_or gives an empty string when no URL is given, so the startsWith assertion fails
        // instead of the test crashing.
        const QString url = m_server->downloadedFileUrl(QStringLiteral("p1"), name).value_or(QString());
        ASSERT_TRUE(url.startsWith(origin)) << url.toStdString();
        // What a browser or a script sends: the URL's path as it stands.
        const std::optional<RawResponse> response = client->request("GET", url.mid(origin.size()).toUtf8());
        ASSERT_TRUE(response) << url.toStdString();
        EXPECT_EQ(response->status, 200) << url.toStdString();
        EXPECT_EQ(response->body, name.toUtf8()) << url.toStdString();
    }
    // The bundle name has a space and the file has a subfolder, a non-ASCII letter and '#'; sdkUrl
    // must encode all of them.
    writeFile(QStringLiteral("static-sdk-assets/b 1/sub/\u00e4#1.html"), "page");
    const QString page =
        m_server->sdkUrl(QStringLiteral("b 1"), QStringLiteral("sub/\u00e4#1.html")).value_or(QString());
    EXPECT_EQ(client->request("GET", page.mid(origin.size()).toUtf8())->body, "page") << page.toStdString();
}

TEST_F(ServerAccessTest, CorsAndResourcePolicyNameOnlyOwnOrigins)
{
    writeFile(QStringLiteral("downloaded-files/p1/a.mp3"), "mp3");
    const QByteArray port = QByteArray::number(m_port);
    struct Row {
        QByteArray origin;   // empty: none sent
        QByteArray referer;  // empty: none sent
        QByteArray allowed;  // empty: no access-control-allow-origin
        QByteArray policy;
    };
    const Row rows[] = {
        {"https://localhost:" + port, "", "https://localhost:" + port, "cross-origin"},
        {"https://127.0.0.1:" + port, "", "https://127.0.0.1:" + port, "cross-origin"},
        {"http://localhost:5173", "", "http://localhost:5173", "cross-origin"},
        {"http://127.0.0.1", "", "http://127.0.0.1", "cross-origin"},
        {"https://localhost:" + QByteArray::number(m_port + 1), "", "", "same-origin"},
        {"http://localhost:" + port, "", "", "same-origin"},
        {"https://pay.example", "", "", "same-origin"},
        {"null", "", "", "same-origin"},
        // Media and images send no Origin; the referrer names the embedding page.
        {"", "http://localhost:5173/app/index.html", "", "cross-origin"},
        {"", "https://pay.example/checkout", "", "same-origin"},
        {"", "", "", "same-origin"},
    };
    auto client = connect();
    for (const Row& row : rows) {
        QByteArray headers;
        if (!row.origin.isEmpty())
            headers += "origin: " + row.origin + "\r\n";
        if (!row.referer.isEmpty())
            headers += "referer: " + row.referer + "\r\n";
        for (const QByteArray method : {"GET", "OPTIONS"}) {
            const std::optional<RawResponse> response = client->request(method, "/downloaded-files/p1/a.mp3", headers);
            ASSERT_TRUE(response) << headers.constData();
            EXPECT_EQ(response->header("access-control-allow-origin").value_or(""), row.allowed)
                << method.constData() << ' ' << headers.constData();
            EXPECT_EQ(response->header("cross-origin-resource-policy").value_or("?"), row.policy)
                << method.constData() << ' ' << headers.constData();
            // Vary: Origin is expected on every response, whether or not an origin was allowed.
            EXPECT_EQ(response->header("vary").value_or("?"), "Origin");
        }
    }
}

namespace {

class ServerLimitsTest : public FileServerFixture {
protected:
    static constexpr int kMaxConnections = 16;
    static constexpr int kMaxHandshakes = 4;

    FileServer::Options options() const override
    {
        FileServer::Options o;
        o.maxConnections = kMaxConnections;
        o.maxHandshakes = kMaxHandshakes;
        return o;
    }
};

// Holds `count` connections to the port open without a word, as a flood does.
QStringList flood(int port, int count)
{
    // The system's interpreter: one under a user's home may be out of another user's reach.
    const QString python = QFileInfo::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                                 : QStringLiteral("python3");
    return {python, QStringLiteral("-c"),
            QStringLiteral("import socket, sys, time\n"
                           "held = []\n"
                           "for _ in range(%2):\n"
                           "    try: held.append(socket.create_connection(('127.0.0.1', %1), timeout=10))\n"
                           "    except OSError: pass\n"
                           "print(len(held), flush=True)\n"
                           "time.sleep(120)\n")
                .arg(port)
                .arg(count)};
}

// Restores the process's descriptor limit on the way out.
struct DescriptorLimit {
    rlimit saved {};
    // Only the soft limit is lowered; the hard limit is left as it was, so the destructor can
    // raise the soft limit back.
    explicit DescriptorLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        rlimit lowered = saved;
        lowered.rlim_cur = soft;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

}  // namespace

TEST_F(ServerLimitsTest, FloodsFromThisAndAnotherUserLeaveThePageAndSaveWorking)
{
    writeFile(QStringLiteral("static-sdk-assets/b1/index.html"), "<html>page</html>");
    constexpr int kFlood = 300;
    // Counts this process's open descriptors from /proc/self/fd; the lowered limit below is this
    // count plus 150.
    const qsizetype open = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size();

    std::vector<std::unique_ptr<QProcess>> floods;
    std::vector<QStringList> commands {flood(m_port, kFlood)};
    if (const QStringList nobody = asNobody(); !nobody.isEmpty())
        commands.push_back(nobody + flood(m_port, kFlood));
    // The command is taken by value because takeFirst changes it.
    for (QStringList command : commands) {
        auto process = std::make_unique<QProcess>();
        const QString program = command.takeFirst();
        process->start(program, command);
        floods.push_back(std::move(process));
    }
    // Fewer descriptors than one flood needs (the floods keep the limit they started with): a
    // server that takes every connection runs out.
    DescriptorLimit limit(rlim_t(open + kFlood / 2));
    LogCapture log;
    int maxOpen = 0;
    // openConnections is sampled on every spin, so maxOpen records the peak during the flood, not
    // only the final count.
    const bool held = spinUntil(
        [&] {
            maxOpen = std::max(maxOpen, m_server->openConnections());
            return std::all_of(floods.begin(), floods.end(), [](const auto& p) { return p->canReadLine(); });
        },
        30000);
    if (!held) {
        for (const auto& process : floods)
            ADD_FAILURE() << "flood: " << process->readAllStandardError().toStdString() << " state "
                          << process->state();
        FAIL() << "the floods did not get their connections";
    }
    // A further 300 ms of event handling lets the server finish pending accepts and closes before
    // the counts are read.
    spinUntil([] { return false; }, 300);
    for (const auto& process : floods)
        EXPECT_EQ(process->readLine().trimmed(), QByteArray::number(kFlood));
    EXPECT_LE(maxOpen, kMaxConnections);
    EXPECT_LE(m_server->openConnections(), kMaxConnections);

    // The page still loads, over a new connection, while the floods hold theirs.
    auto client = connect();
    const std::optional<RawResponse> page = client->request("GET", "/sdk/b1/index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body, "<html>page</html>");
    // SAVE still finds a descriptor for its file.
    EXPECT_NO_THROW(
        m_storage->saveRecord(StorageNamespace::global, QStringLiteral("after-flood"), Json {{"ok", true}}));
    EXPECT_EQ(m_storage->readRecordData(QStringLiteral("after-flood")), Json({{"ok", true}}));
    // Refusals are logged, but not one line each.
    EXPECT_LE(log.bodies().filter(QStringLiteral("Refused a connection")).size(), 1);

    // The floods would otherwise sleep 120 s, so they are killed and reaped here.
    for (const auto& process : floods) {
        process->kill();
        process->waitForFinished();
    }
}

TEST_F(ServerLimitsTest, TheOldestIdleConnectionMakesRoomAndBusyOnesStay)
{
    writeFile(QStringLiteral("projects/p1/a.txt"), "a");
    std::vector<std::unique_ptr<HttpsClient>> clients;
    // Filling exactly kMaxConnections with finished requests leaves every connection open and
    // idle.
    for (int i = 0; i < kMaxConnections; ++i) {
        clients.push_back(connect());
        ASSERT_EQ(clients.back()->request("GET", "/projects/p1/a.txt")->body, "a") << i;
    }
    // The first client was idle for the longest; the last one is busy sending a request head.
    clients.back()->send("GET " + prefix() + "/projects/p1/a.txt HTTP/1.1\r\n");
    // The 50 ms spin lets the server receive the partial head before the newcomer arrives.
    spinUntil([] { return false; }, 50);
    auto newcomer = connect();
    EXPECT_EQ(newcomer->request("GET", "/projects/p1/a.txt")->body, "a");
    // The longest-idle connection, the first, is the one closed to make room.
    EXPECT_TRUE(clients.front()->waitForClose(2000));
    // Ending the head with its blank line completes the request, showing that the busy connection
    // survived the newcomer.
    clients.back()->send("\r\n");
    const std::optional<RawResponse> finished = clients.back()->readResponse();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->body, "a");
    EXPECT_LE(m_server->openConnections(), kMaxConnections);
}
