// Runs the appshell-bridge executable on a file of calls, as a web developer would.
#include "build_settings.h"
#include "common/settings.h"
#include "diagnostics/log_reader.h"
#include "services/crypto_service.h"
#include "support/test_support.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <map>

using namespace appshell;

namespace {
// What one run of the tool printed and logged.
struct ToolRun {
    // Stays -1 when the process did not exit normally.
    int exitCode = -1;
    std::map<int, Json> outcomes;  // id -> the line without its id
    // The value of each line's "event" member; event lines carry no id.
    std::vector<Json> events;
    QString logText;  // every line the log store kept
};

// Runs the tool with its own data folder; `feed` writes its stdin.
ToolRun runTool(const QTemporaryDir& data, const std::function<void(QProcess&)>& feed)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Points the tool's data folder into the test folder, so its data and log store go nowhere
    // else.
    env.insert("XDG_DATA_HOME", data.path());
    // Removed so the tool behaves the same whatever the test's environment sets.
    env.remove("APPSHELL_LOG_STDERR");
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(APPSHELL_BRIDGE_BIN), {});
    EXPECT_TRUE(process.waitForStarted());
    // feed decides whether stdin gets closed; if it stays open, only the tool itself can end the
    // run.
    feed(process);
    // 15 s bound; whatever was printed is parsed either way.
    EXPECT_TRUE(process.waitForFinished(15000));

    ToolRun run;
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // Stdout is read in full after the end and split at newlines; the trailing empty piece is
    // skipped.
    for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
        if (line.isEmpty())
            continue;
        auto value = parseJson(line);
        // Every non-empty line must be one JSON object.
        EXPECT_TRUE(value && value->is_object()) << line.toStdString();
        if (!value)
            continue;
        if (value->contains("event")) {
            run.events.push_back((*value)["event"]);
            continue;
        }
        const int id = (*value)["id"].get<int>();
        value->erase("id");
        // An id answered twice fails the test, since the map would keep only the last answer.
        EXPECT_FALSE(run.outcomes.contains(id)) << "id " << id << " printed twice";
        run.outcomes[id] = *value;
    }
    // readLogs decrypts each stored log file with this service, and their texts are joined in the
    // order readLogs reports them.
    CryptoService crypto(settings::cryptoPassphrase());
    crypto.init();
    // The log store lives under the data folder, in a subfolder named after the app id.
    readLogs(QDir(data.path()).filePath(QString::fromUtf8(build::appId.data(), qsizetype(build::appId.size()))), crypto,
             [&](const LogFile& file) { run.logText += file.text; });
    return run;
}

// answer parses its JSON text, while failure keeps plain text; outcomes are compared in this
// shape.
Json answer(const char* json) { return Json {{"answer", Json::parse(json)}}; }
Json failure(const char* text) { return Json {{"failure", text}}; }
}  // namespace

TEST(AppshellBridge, AnswersAFileOfCalls)
{
    QTemporaryDir data;
    const ToolRun run = runTool(data, [](QProcess& p) {
        QFile calls(QStringLiteral(APPSHELL_FIXTURES_DIR "/bridge/calls.jsonl"));
        ASSERT_TRUE(calls.open(QIODevice::ReadOnly));
        p.write(calls.readAll());
        // Closing stdin lets the tool end after the last call, which exit code 0 then confirms.
        p.closeWriteChannel();
    });
    EXPECT_EQ(run.exitCode, 0);

    // The path call 18 must report: the app-id folder under the data folder.
    const std::string supportDir = QDir(data.path()).filePath(QString::fromUtf8(build::appId.data())).toStdString();
    const std::map<int, Json> expected = {
        {1, answer(R"("desktop")")},
        {2, Json {{"answer", std::string(build::version)}}},
        {3, answer("null")},
        {4, answer("null")},
        {5, failure("Invalid JSON in the call's argument")},
        {6, failure("type 'number' is not a subtype of type 'String?' of 'action'")},
        // line 7 is blank: no call
        {8, answer("null")},
        {9, answer("1")},
        {10, answer(R"({"success":false})")},
        {11, answer(R"({"success":false,"error":"Missing \"url\" in payload"})")},
        {12, failure("type 'string' is not a subtype of type 'Map<String, dynamic>?' of 'payload'")},
        {13,
         answer(
             R"({"success":false,"error":"type 'string' is not a subtype of type 'Map<String, dynamic>?' of 'payload'"})")},
        // 14: the local server's address (checked below)
        {15, answer("null")},
        {16, failure("a call must be the JSON array of the handler's arguments")},
        {17, failure("a call must be one line of JSON")},
        {18, Json {{"answer", {{"success", true}, {"path", supportDir}}}}},
        {19, answer(R"({"success":false,"available":false})")},
        {20, answer(R"({"top":0.0,"bottom":0.0,"left":0.0,"right":0.0})")},
        {21,
         answer(
             R"({"success":false,"error":"manual mode needs at least one of the overlays \"top\" and \"bottom\""})")},
        {22, answer("null")},
        {23, failure("type 'string' is not a subtype of type 'num?' of 'delayMs'")},
    };
    EXPECT_EQ(run.outcomes.size(), expected.size() + 1);
    // The call came before start-up had finished; it waited for the server instead of answering
    // null.
    const Json serverUrl = run.outcomes.contains(14) ? run.outcomes.at(14).value("answer", Json()) : Json();
    EXPECT_TRUE(serverUrl.is_string() && serverUrl.get<std::string>().starts_with("https://localhost:"))
        << serverUrl.dump();
    for (const auto& [id, outcome] : expected) {
        auto it = run.outcomes.find(id);
        ASSERT_NE(it, run.outcomes.end()) << "no outcome for line " << id;
        // Compared as dumped text, so a number written as 0.0 does not match one written as 0.
        EXPECT_EQ(dumpJson(it->second), dumpJson(outcome)) << "line " << id;
    }
    EXPECT_TRUE(run.events.empty());

    // The log store was flushed before the tool ended.
    for (const char* line : {"BridgeProto [DBG] Bridge ← READY", "BridgeProto [WRN] Unknown action: ready",
                             "Device [WRN] device_security_channel not available on this platform",
                             "Bridge [ERR] HAPTIC_FEEDBACK: type 'string' is not a subtype"})
        EXPECT_TRUE(run.logText.contains(QString::fromUtf8(line))) << line << "\n" << run.logText.toStdString();
}

TEST(AppshellBridge, ExitAppEndsTheProcessWithItsCodeAndKeepsItsLogLine)
{
    QTemporaryDir data;
    const ToolRun run = runTool(data, [](QProcess& p) {
        // Input stays open: only EXIT_APP can end the tool here.
        p.write(R"([{"action":"EXIT_APP","payload":{"code":7,"delayMs":50,"reason":"test over"}}])"
                "\n");
    });
    // The exit code is the payload's code.
    EXPECT_EQ(run.exitCode, 7);
    // The answer was printed before the process ended 50 ms later.
    ASSERT_EQ(run.outcomes.size(), 1u);
    EXPECT_EQ(dumpJson(run.outcomes.at(1)), R"({"answer":{"success":true,"delayMs":50,"code":7}})");
    // The log line shows that the log store is flushed on this exit too.
    EXPECT_TRUE(run.logText.contains(
        QStringLiteral("Bridge [INF] EXIT_APP: terminating process (code=7, delayMs=50, reason=test over)")))
        << run.logText.toStdString();
}

TEST(AppshellBridge, RunsThePushAndNotificationActionsWithoutASessionBus)
{
    QTemporaryDir data;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", data.path());
    // Without a session bus address and a display, neither D-Bus nor the desktop is reachable.
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    env.remove("DISPLAY");
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(APPSHELL_BRIDGE_BIN), {});
    ASSERT_TRUE(process.waitForStarted());
    // One call at a time: the push actions need the app that the first one makes.
    const std::pair<const char*, const char*> calls[] = {
        {R"([{"action":"INIT_FIREBASE_APP","payload":{"apiKey":"k","appId":"a","messagingSenderId":"s","projectId":"p"}}])",
         R"({"success":true,"name":"[DEFAULT]"})"},
        {R"([{"action":"START_FCM_LISTENERS"}])", R"({"success":true})"},
        {R"([{"action":"GET_FCM_TOKEN"}])",
         R"({"success":false,"error":"No D-Bus session bus: push messages need one"})"},
        {R"([{"action":"SUBSCRIBE_TO_TOPIC","payload":{"topic":" news "}}])",
         R"({"success":false,"error":"Push topics are not supported here (topic \"news\"): Web Push has no topics, so the application server must keep its own lists"})"},
        {R"([{"action":"UNSUBSCRIBE_FROM_TOPIC","payload":{}}])",
         R"({"success":false,"error":"Missing \"topic\" in payload"})"},
        {R"([{"action":"GET_INITIAL_FCM_MESSAGE"}])", R"({"success":true,"message":null})"},
        {R"([{"action":"REQUEST_NOTIFICATION_PERMISSION"}])", R"({"success":true,"authorizationStatus":"authorized"})"},
        {R"([{"action":"INIT_LOCAL_NOTIFICATIONS","payload":{"defaultIcon":"bell"}}])",
         R"({"success":false,"error":"No D-Bus session bus: desktop notifications need one"})"},
        {R"([{"action":"SHOW_LOCAL_NOTIFICATION","payload":{"id":1,"iconResName":"bell","channelId":"orders","channelName":"Orders"}}])",
         R"({"success":false,"error":"Local notifications are not initialized: call INIT_LOCAL_NOTIFICATIONS first"})"},
    };
    // Ids count from 1 per line written, matching the tool's numbering by input line.
    int id = 0;
    for (const auto& [call, expected] : calls) {
        ++id;
        process.write(QByteArray(call) + '\n');
        // Waits until a whole line is there, up to 15 s per wait; on a timeout, readLine returns
        // what arrived and the comparison reports it.
        while (!process.canReadLine() && process.waitForReadyRead(15000)) {}
        const QByteArray line = process.readLine();
        // The whole line is compared, id included; the topic " news " comes back trimmed in its
        // error.
        EXPECT_EQ(line.trimmed().toStdString(), dumpJson(Json {{"id", id}, {"answer", Json::parse(expected)}})) << call;
    }
    // Closing stdin ends the tool with code 0.
    process.closeWriteChannel();
    EXPECT_TRUE(process.waitForFinished(15000));
    EXPECT_EQ(process.exitCode(), 0);
}
