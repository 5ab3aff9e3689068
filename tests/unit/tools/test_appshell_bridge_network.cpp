// The five network actions through the appshell-bridge executable, as a web developer would run
// them, against the fixture server (on a thread of its own: this thread waits for the tool).
#include "common/json.h"
#include "fixtures/http_fixture_server.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <map>

using namespace appshell;
using namespace appshell::test;

namespace {

class ServerThread {
public:
    ServerThread()
    {
        // The server is built on its own thread because this thread blocks in waitForFinished
        // while the tool runs, so it cannot serve requests itself. Starting the thread and moving
        // the context object onto it lets the lambda below run in that thread's event loop.
        m_thread.start();
        m_context.moveToThread(&m_thread);
        // BlockingQueuedConnection waits until the lambda has run on the worker thread. This means
        // m_server is set before the constructor returns, and the server's objects belong to that
        // thread.
        QMetaObject::invokeMethod(
            &m_context,
            [this] {
                m_server = new HttpFixtureServer;
                // The header is sent twice on purpose: the test expects the tool to report it
                // once, with the values joined as "a, b".
                m_server->on("/small.json", FixtureResponse::text(R"({"n":1})", "application/json")
                                                .header("X-Twice", "a")
                                                .header("X-Twice", "b"));
                // The body is 300,000 generated bytes. Both download actions fetch it, and the
                // size and final progress event are checked against this figure.
                m_server->on("/file.bin", FixtureResponse::generated(300'000));
            },
            Qt::BlockingQueuedConnection);
    }
    // The server is deleted on the thread that created it, and only then is the thread stopped.
    // Quitting the thread first would leave no event loop to run the delete.
    ~ServerThread()
    {
        QMetaObject::invokeMethod(
            &m_context, [this] { delete m_server; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    // This is called from the test thread. It relies on m_server having been set by the blocking
    // call in the constructor.
    std::string url(const char* path) const
    {
        return m_server->url(QString::fromLatin1(path)).toString().toStdString();
    }

private:
    QThread m_thread;
    QObject m_context;
    HttpFixtureServer* m_server = nullptr;
};

}  // namespace

TEST(AppshellBridgeNetwork, RunsTheFiveActions)
{
    ServerThread server;
    QTemporaryDir data;
    const QString dest = data.filePath(QStringLiteral("out/file.bin"));
    const Json calls[] = {
        Json::array({{{"action", "DART_HTTP_REQUEST"}, {"url", server.url("/small.json")}}}),
        Json::array({{{"action", "DOWNLOAD_TO_PATH"},
                      {"payload",
                       {{"url", server.url("/file.bin")},
                        {"destPath", toStd(dest)},
                        {"progressAction", "P"},
                        {"progressMeta", {{"id", 3}}}}}}}),
        Json::array(
            {{{"action", "DOWNLOAD_FILE"}, {"payload", {{"url", server.url("/file.bin")}, {"path", "p1/f.bin"}}}}}),
        Json::array({{{"action", "SAVE_BASE64_FILE"}, {"payload", {{"base64", "aGk="}, {"path", "p1/hi.txt"}}}}}),
        Json::array({{{"action", "SAVE_FILE_TO_DOWNLOADS"}, {"payload", {{"filename", "x.pdf"}, {"base64", "aGk="}}}}}),
    };
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The tool's XDG data location is the temporary directory, so files it writes there go away
    // with the directory.
    env.insert(QStringLiteral("XDG_DATA_HOME"), data.path());
    tool.setProcessEnvironment(env);
    tool.start(QStringLiteral(APPSHELL_BRIDGE_BIN), {});
    ASSERT_TRUE(tool.waitForStarted());
    // All five requests are written, one JSON line each, before any output is read. Closing the
    // write channel tells the tool its input has ended, so it can finish and exit within the 15 s
    // bound.
    for (const Json& call : calls)
        tool.write(QByteArray::fromStdString(dumpJson(call) + "\n"));
    tool.closeWriteChannel();
    ASSERT_TRUE(tool.waitForFinished(15000));
    EXPECT_EQ(tool.exitCode(), 0);

    std::map<int, Json> answers;
    std::vector<Json> events;
    // Splitting on newlines leaves an empty last piece after the final newline; that piece is
    // skipped.
    for (const QByteArray& line : tool.readAllStandardOutput().split('\n')) {
        if (line.isEmpty())
            continue;
        const Json value = Json::parse(line.toStdString());
        // Lines carrying "event" are progress reports. Every other line is keyed by its "id". Its
        // "answer" field is kept when present, otherwise the whole line, so an answer that lacks
        // the field still shows up in a failure.
        if (value.contains("event"))
            events.push_back(value["event"]);
        else
            answers[value["id"].get<int>()] = value.value("answer", value);
    }
    // Five distinct ids are required. The checks below read ids 1 to 5 as the calls in the order
    // they were written.
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_EQ(answers[1]["status"], 200);
    EXPECT_EQ(answers[1]["payload"], R"({"n":1})");
    // The header name arrives lowercased, and both values appear in one string.
    EXPECT_EQ(answers[1]["headers"]["x-twice"], "a, b");
    EXPECT_EQ(answers[2], (Json {{"success", true}, {"filePath", toStd(dest)}, {"size", 300'000}}));
    EXPECT_EQ(QFileInfo(dest).size(), 300'000);
    ASSERT_FALSE(events.empty());
    // The last progress event merges the call's progressMeta ("id": 3) into the figures. Progress
    // is 1.0 because 300,000 of 300,000 bytes were received.
    EXPECT_EQ(events.back(),
              (Json {{"action", "P"}, {"received", 300'000}, {"total", 300'000}, {"progress", 1.0}, {"id", 3}}));
    EXPECT_EQ(answers[3]["success"], true);
    EXPECT_EQ(answers[3]["path"], "p1/f.bin");
    EXPECT_EQ(answers[4]["success"], true);
    // Without a window there is no dialog to ask.
    EXPECT_EQ(answers[5]["success"], false);
    EXPECT_EQ(answers[5]["error"], "Save As dialog not available: the shell has no window");
}
