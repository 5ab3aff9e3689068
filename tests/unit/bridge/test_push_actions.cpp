// The push messaging and local notification actions through the dispatcher, on a fake
// notification server and a fake distributor: replies, log lines, events and the message map.
#include "bridge_fixture.h"
#include "common/file_util.h"
#include "fixtures/web_push_encryptor.h"
#include "services/notification_channel.h"
#include "services/push_message.h"
#include "services/web_push_crypto.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <sys/stat.h>

using namespace appshell;
using namespace appshell::test;

namespace {

// The four keys that INIT_FIREBASE_APP requires, as the missing-key error lists them.
const Json kOptions = {
    {"apiKey", "k"}, {"appId", "1:2:web:3"}, {"messagingSenderId", "2"}, {"projectId", "demo-project"}};
// Expected both as the reply's error and after "Bridge [ERR] <action>: " in the log.
const char* const kNoApp = "No push app has been initialized: call INIT_FIREBASE_APP first";

class PushActions : public BridgeFixture {
public:
    PushActions()
    {
        // Every message the bridge pushes to the page is recorded in order, which is where the
        // tests read the foreground, opened and tapped events.
        bridge.setPushTap([this](const Json& message) { events.push_back(message); });
        // isActive decides whether a push message with a notification part is also shown on the
        // desktop, and raiseAndActivate records the activation token, or an empty string when the
        // activation had none.
        pushNotif.setWindowHooks(PushNotif::WindowHooks {
            .isActive = [this] { return windowActive; },
            .raiseAndActivate = [this](const QString& token) { raised.push_back(token); },
        });
    }

    Json answer(const Json& message)
    {
        const Outcome outcome = callAction(message);
        // gtest builds the streamed message only when the check fails, so failure is dereferenced
        // only when it holds a value.
        EXPECT_FALSE(outcome.failure) << *outcome.failure;
        // A thrown failure gives a null Json, which makes the caller's comparisons fail.
        return outcome.answer.value_or(Json());
    }
    // A null payload leaves out the "payload" key entirely, so act("GET_FCM_TOKEN") sends only
    // {"action":"GET_FCM_TOKEN"}.
    Json act(const char* action, Json payload = nullptr)
    {
        Json message = {{"action", action}};
        if (!payload.is_null())
            message["payload"] = std::move(payload);
        return answer(message);
    }
    // An ASSERT in a void helper returns only from the helper, and the test goes on after a failed
    // initialisation.
    void initApp() { ASSERT_EQ(act("INIT_FIREBASE_APP", kOptions)["success"], true); }

    // The subscription the page would hand its server.
    Json subscription()
    {
        const Json reply = act("GET_FCM_TOKEN");
        EXPECT_EQ(reply["success"], true) << reply.dump();
        // The token is the subscription as JSON text, with an endpoint and base64url p256dh and
        // auth keys, so it is parsed back into an object.
        return Json::parse(reply["token"].get<std::string>());
    }
    // Encrypts `plaintext` for the subscription, as an application server does, and hands it to
    // the fake distributor.
    void deliver(const QByteArray& plaintext, const QString& id = {})
    {
        const Json sub = subscription();
        // The public key and auth secret are decoded from base64url before encrypting, as the
        // page's server would.
        const QByteArray body =
            encryptWebPush(plaintext, web_push::fromBase64Url(toQString(sub["keys"]["p256dh"].get<std::string>())),
                           web_push::fromBase64Url(toQString(sub["keys"]["auth"].get<std::string>())));
        distributor.deliver(body, id);
        // The predicate never holds, so the event loop runs for the whole limit and the delivery
        // is processed before the caller checks events.
        spinUntil([] { return false; }, 20);
    }
    // Keeps the events whose action matches, in the order they were pushed.
    std::vector<Json> eventsNamed(const char* action) const
    {
        std::vector<Json> found;
        for (const Json& e : events)
            if (e["action"] == action)
                found.push_back(e);
        return found;
    }

    std::vector<Json> events;
    std::vector<QString> raised;
    bool windowActive = true;
    // Captures for the whole test, and tests that need only later lines clear it first.
    LogCapture log;
};

TEST_F(PushActions, InitFirebaseAppNeedsTheFourKeysAndReusesTheDefaultApp)
{
    Json missing = kOptions;
    missing.erase("projectId");
    EXPECT_EQ(
        act("INIT_FIREBASE_APP", missing),
        Json::parse(R"({"success":false,"error":"Payload must include apiKey, appId, messagingSenderId, projectId"})"));
    // A refused payload answers with the error text and writes no log line.
    EXPECT_TRUE(log.lines().isEmpty()) << "validation failures are not logged";

    EXPECT_EQ(act("INIT_FIREBASE_APP", kOptions), Json::parse(R"({"success":true,"name":"[DEFAULT]"})"));
    EXPECT_TRUE(log.containsBody(
        QStringLiteral("PushNotif [INF] Firebase initialized (name=[DEFAULT], projectId=demo-project)")))
        << log.lines().join('\n').toStdString();

    Json other = kOptions;
    other["projectId"] = "another";
    // A second init with other options succeeds under the same name, and the log still shows the
    // first projectId, demo-project.
    EXPECT_EQ(act("INIT_FIREBASE_APP", other), Json::parse(R"({"success":true,"name":"[DEFAULT]"})"));
    EXPECT_TRUE(log.containsBody(QStringLiteral(
        "PushNotif [INF] Firebase already initialized — reusing default app (name=[DEFAULT], projectId=demo-project)")))
        << "the options of a later call are not applied";

    Json wrongType = kOptions;
    wrongType["storageBucket"] = 5;
    // A known option with a wrong type, here a number for storageBucket, is refused with a type
    // error text.
    const Json refused = act("INIT_FIREBASE_APP", wrongType);
    EXPECT_EQ(refused["success"], false);
    EXPECT_NE(refused["error"].get<std::string>().find("is not a subtype of type"), std::string::npos)
        << refused.dump();
}

TEST_F(PushActions, OverlappingInitsBothSucceedOneThroughDuplicateApp)
{
    HandlerContext context(bridge, services());
    const Json call = Json::array({Json {{"action", "INIT_FIREBASE_APP"}, {"payload", kOptions}}});
    // Both calls are dispatched before either is run, so they overlap, and the second ends through
    // the duplicate-app path with the same answer.
    QCoro::Task<Json> first = dispatch(context, call);
    QCoro::Task<Json> second = dispatch(context, call);
    const Json a = run(std::move(first));
    const Json b = run(std::move(second));
    EXPECT_EQ(a, Json::parse(R"({"success":true,"name":"[DEFAULT]"})"));
    EXPECT_EQ(b, a);
    EXPECT_TRUE(
        log.containsBody(QStringLiteral("PushNotif [INF] Firebase duplicate-app — reusing default (name=[DEFAULT])")))
        << log.lines().join('\n').toStdString();
}

TEST_F(PushActions, OperationsOnTheDefaultAppFailBeforeItExists)
{
    // Each of these fails with kNoApp and logs it under its own action name.
    for (const char* action : {"GET_FCM_TOKEN", "GET_INITIAL_FCM_MESSAGE", "REQUEST_NOTIFICATION_PERMISSION"}) {
        SCOPED_TRACE(action);
        EXPECT_EQ(act(action), (Json {{"success", false}, {"error", kNoApp}}));
        EXPECT_TRUE(log.containsBody(QStringLiteral("Bridge [ERR] ") + QString::fromLatin1(action)
                                     + QStringLiteral(": ") + QString::fromLatin1(kNoApp)));
    }
    // Subscribing also needs the app, and only its reply is checked here.
    EXPECT_EQ(act("SUBSCRIBE_TO_TOPIC", {{"topic", "news"}}), (Json {{"success", false}, {"error", kNoApp}}));
    // START_FCM_LISTENERS needs no app.
    EXPECT_EQ(act("START_FCM_LISTENERS"), Json::parse(R"({"success":true})"));
}

TEST_F(PushActions, TopicsAreTrimmedThenRefusedWithAClearText)
{
    initApp();
    // A topic of only whitespace counts as missing, the same as no payload at all.
    EXPECT_EQ(act("SUBSCRIBE_TO_TOPIC", {{"topic", "  \t "}}),
              Json::parse(R"({"success":false,"error":"Missing \"topic\" in payload"})"));
    EXPECT_EQ(act("UNSUBSCRIBE_FROM_TOPIC"),
              Json::parse(R"({"success":false,"error":"Missing \"topic\" in payload"})"));
    for (const char* action : {"SUBSCRIBE_TO_TOPIC", "UNSUBSCRIBE_FROM_TOPIC"}) {
        // Surrounding whitespace is trimmed ("  news \n" shows as "news"), and even a valid topic
        // is refused with the explanation.
        const Json reply = act(action, {{"topic", "  news \n"}});
        EXPECT_EQ(reply["success"], false);
        EXPECT_EQ(reply["error"], "Push topics are not supported here (topic \"news\"): Web Push has no topics, so the "
                                  "application server must keep its own lists");
    }
}

TEST_F(PushActions, TokenIsTheWebPushSubscriptionAndTheSecretsStayPrivate)
{
    initApp();
    const Json sub = subscription();
    // The endpoint comes from the fake distributor.
    EXPECT_EQ(sub["endpoint"], "https://push.example.net/up/abc123");
    // 65 bytes is an uncompressed P-256 public point and 16 bytes is the Web Push auth secret.
    EXPECT_EQ(web_push::fromBase64Url(toQString(sub["keys"]["p256dh"].get<std::string>())).size(), 65);
    EXPECT_EQ(web_push::fromBase64Url(toQString(sub["keys"]["auth"].get<std::string>())).size(), 16);
    ASSERT_EQ(distributor.tokens.size(), 1u);
    // Asking again returns the same subscription without a second registration with the
    // distributor.
    EXPECT_EQ(subscription(), sub) << "registered once, same subscription";
    EXPECT_EQ(distributor.tokens.size(), 1u);

    const QString keysFile = dir.filePath(QStringLiteral("support/push/keys.json"));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(keysFile).constData(), &info), 0);
    // The stored key file is readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const Json stored = Json::parse(readFile(keysFile).toStdString());
    const QString privateKey = toQString(stored["privateKey"].get<std::string>());
    // Neither the stored private key nor the auth secret appears in any log line.
    for (const QString& line : log.lines()) {
        EXPECT_FALSE(line.contains(privateKey)) << line.toStdString();
        EXPECT_FALSE(line.contains(toQString(sub["keys"]["auth"].get<std::string>()))) << line.toStdString();
    }

    // The next run keeps its subscription keys and its connection token.
    FakeDistributor nextDistributor;
    // A new instance reading the same key file with a fresh distributor stands for the next run of
    // the app.
    PushNotif next(notifications, nextDistributor, PushNotif::Options {.keysFile = keysFile});
    run(next.initializeApp(kOptions));
    const Json again = Json::parse(run(next.getToken())->toStdString());
    EXPECT_EQ(again["keys"], sub["keys"]);
    // The fresh distributor received the same connection token, so the registration is resumed
    // rather than made anew.
    EXPECT_EQ(nextDistributor.tokens, distributor.tokens);
}

TEST_F(PushActions, TokenWithoutDistributorFailsWithItsText)
{
    // The distributor's failure text is passed on word for word, both in the warning and in the
    // GET_FCM_TOKEN error.
    distributor.unavailable = "No UnifiedPush distributor on the session bus";
    initApp();
    // Init starts the registration without waiting for it, so the loop runs before the warning is
    // checked.
    spinUntil([] { return false; }, 20);
    EXPECT_TRUE(log.containsBody(QStringLiteral(
        "PushNotif [WRN] Push registration not resumed: No UnifiedPush distributor on the session bus")));
    EXPECT_EQ(act("GET_FCM_TOKEN"),
              Json::parse(R"({"success":false,"error":"No UnifiedPush distributor on the session bus"})"));
}

TEST_F(PushActions, ListenersStartOnceAndEachMessageGivesOneEvent)
{
    initApp();
    EXPECT_EQ(act("START_FCM_LISTENERS"), Json::parse(R"({"success":true})"));
    // A second start succeeds but reports alreadyStarted, and the delivered message below still
    // gives only one event.
    EXPECT_EQ(act("START_FCM_LISTENERS"), Json::parse(R"({"success":true,"alreadyStarted":true})"));
    deliver(R"({"messageId":"m1","data":{"k":"v"}})");
    const auto received = eventsNamed("FCM_FOREGROUND_MESSAGE");
    ASSERT_EQ(received.size(), 1u);
    // Message fields missing from the payload are sent to the page as nulls.
    EXPECT_EQ(received[0]["payload"], Json::parse(R"({"messageId":"m1","from":null,"category":null,"collapseKey":null,
        "data":{"k":"v"},"notification":null,"sentTime":null,"ttl":null})"));
}

// A bridge whose view has gone (retired) keeps no listener: the page after it has its own, and
// every message reaches it once, not once per page the shell has shown.
TEST_F(PushActions, ARetiredBridgeListensNoLongerAndPushesNothing)
{
    initApp();
    EXPECT_EQ(act("START_FCM_LISTENERS"), Json::parse(R"({"success":true})"));
    // Retiring after listeners started must disconnect them.
    bridge.retire();
    log.clear();
    deliver(R"({"messageId":"m1"})");
    EXPECT_TRUE(events.empty());
    // Not even an attempt: a listener still connected would have tried and logged the refusal.
    EXPECT_FALSE(log.lines().join(u'\n').contains(QStringLiteral("FCM_FOREGROUND_MESSAGE")))
        << log.lines().join(u'\n').toStdString();
    // Pushing on a retired bridge throws StateError rather than being dropped silently.
    EXPECT_THROW(run(bridge.pushToPage(Json {{"action", "X"}})), StateError);
    EXPECT_TRUE(events.empty());
}

TEST_F(PushActions, BadMessagesAreLoggedAndDropped)
{
    initApp();
    act("START_FCM_LISTENERS");
    const Json sub = subscription();
    const QByteArray good =
        encryptWebPush("{}", web_push::fromBase64Url(toQString(sub["keys"]["p256dh"].get<std::string>())),
                       web_push::fromBase64Url(toQString(sub["keys"]["auth"].get<std::string>())));
    QByteArray tampered = good;
    // Flipping the low bit of the last byte breaks decryption.
    tampered[tampered.size() - 1] = char(tampered.back() ^ 1);
    distributor.deliver(tampered);
    distributor.deliver(QByteArray("not encrypted at all"));
    // Encrypted to someone else.
    const web_push::ReceiverKeys stranger = web_push::generateReceiverKeys();
    // Keys that belong to another receiver cannot be decrypted with this subscription's keys.
    distributor.deliver(encryptWebPush("{}", stranger.publicKey, stranger.authSecret));
    // Decrypts, but a field has the wrong type.
    distributor.deliver(encryptWebPush(R"({"data":"text"})",
                                       web_push::fromBase64Url(toQString(sub["keys"]["p256dh"].get<std::string>())),
                                       web_push::fromBase64Url(toQString(sub["keys"]["auth"].get<std::string>()))));
    spinUntil([] { return false; }, 20);
    EXPECT_TRUE(events.empty()) << events.size();
    // Each of the four bad deliveries logs exactly one dropped-message warning and pushes no
    // event.
    EXPECT_EQ(log.bodies().filter(QStringLiteral("PushNotif [WRN] Push message dropped: ")).size(), 4)
        << log.lines().join('\n').toStdString();
}

struct MapCase {
    const char* name;
    const char* payload;
    const char* distributorId;
    const char* map;  // the expected message map
};

TEST_F(PushActions, MessageMapFromPayloads)
{
    // sentTime is rounded down, so 1500.9 becomes 1500 and -0.5 becomes -1. Only the android part
    // of a notification is kept, and ios is dropped. With no messageId in the payload the
    // distributor's id fills it. Text that is not a JSON object goes into data.text, and an object
    // with no message fields becomes the data.
    const MapCase cases[] = {
        {"notification part and every field",
         R"({"messageId":"m2","from":"/topics/x","category":"c","collapseKey":"ck","data":{"a":"1"},
             "notification":{"title":"T","body":"B","android":{"channelId":"chat","imageUrl":"https://i/x.png"},"ios":{"x":1}},
             "sentTime":1500.9,"ttl":60})",
         "",
         R"({"messageId":"m2","from":"/topics/x","category":"c","collapseKey":"ck","data":{"a":"1"},
             "notification":{"title":"T","body":"B","android":{"channelId":"chat","imageUrl":"https://i/x.png"}},
             "sentTime":1500,"ttl":60})"},
        {"notification without android part, sentTime before the epoch rounds down",
         R"({"notification":{"title":"only title"},"sentTime":-0.5})", "d-7",
         R"({"messageId":"d-7","from":null,"category":null,"collapseKey":null,"data":{},
             "notification":{"title":"only title","body":null,"android":null},"sentTime":-1,"ttl":null})"},
        {"an object without message fields is all data", R"({"orderId":"42","status":"shipped"})", "",
         R"({"messageId":null,"from":null,"category":null,"collapseKey":null,"data":{"orderId":"42","status":"shipped"},
             "notification":null,"sentTime":null,"ttl":null})"},
        {"text that is not JSON", "hello <b>world</b>", "d-8",
         R"({"messageId":"d-8","from":null,"category":null,"collapseKey":null,"data":{"text":"hello <b>world</b>"},
             "notification":null,"sentTime":null,"ttl":null})"},
        {"JSON that is not an object", "[1,2]", "",
         R"({"messageId":null,"from":null,"category":null,"collapseKey":null,"data":{"text":"[1,2]"},
             "notification":null,"sentTime":null,"ttl":null})"},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(messageMapFromPayload(QByteArray(c.payload), QString::fromLatin1(c.distributorId)),
                  Json::parse(c.map));
    }
    // A fractional ttl and a numeric title are format errors rather than values to coerce.
    EXPECT_THROW(messageMapFromPayload(R"({"ttl":1.5})", {}), FormatError);
    EXPECT_THROW(messageMapFromPayload(R"({"notification":{"title":5}})", {}), FormatError);
}

TEST_F(PushActions, MessageWithNotificationWhileInactiveIsShownAndOpensTheApp)
{
    initApp();
    act("START_FCM_LISTENERS");
    windowActive = true;
    deliver(R"({"messageId":"seen","notification":{"title":"T"}})");
    // With the window active the message reaches the page but is not shown on the desktop.
    EXPECT_TRUE(notifications.shown.empty()) << "an active window shows the message itself";

    windowActive = false;
    deliver(
        R"({"messageId":"m3","notification":{"title":"Order shipped","body":"Tap to track","android":{"channelId":"orders"}}})");
    deliver(R"({"messageId":"quiet","data":{"x":"1"}})");
    // Of the two messages delivered while inactive, only the one with a notification part is
    // shown. Its category is taken from the android channelId.
    ASSERT_EQ(notifications.shown.size(), 1u) << "only the message with a notification part";
    EXPECT_EQ(notifications.shown[0].title, QStringLiteral("Order shipped"));
    EXPECT_EQ(notifications.shown[0].body, QStringLiteral("Tap to track"));
    EXPECT_EQ(notifications.shown[0].category, QStringLiteral("orders"));
    // All three messages reach the page whatever the window state.
    EXPECT_EQ(eventsNamed("FCM_FOREGROUND_MESSAGE").size(), 3u);

    // Id 1 is the server id the fake gave the shown notification. Activating it pushes an opened
    // event with that message and raises the window with the token.
    notifications.activate(1, QStringLiteral("default"), std::nullopt, QStringLiteral("token-1"));
    spinUntil([] { return false; }, 20);
    const auto opened = eventsNamed("FCM_MESSAGE_OPENED_APP");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]["payload"]["messageId"], "m3");
    EXPECT_EQ(raised, std::vector<QString> {QStringLiteral("token-1")});
}

TEST_F(PushActions, OpenedBeforeAnyoneListensIsTheInitialMessageOnce)
{
    initApp();
    // Asking before anything was opened gives null, and this first ask also ends the "initial"
    // window.
    EXPECT_EQ(act("GET_INITIAL_FCM_MESSAGE"), Json::parse(R"({"success":true,"message":null})"));

    windowActive = false;
    deliver(R"({"messageId":"launch","notification":{"title":"T"}})");
    ASSERT_EQ(notifications.shown.size(), 1u);
    notifications.activate(1);
    // Nobody listens yet, so the open pushes no event, and since the initial message was already
    // asked for, it is not kept either.
    EXPECT_TRUE(eventsNamed("FCM_MESSAGE_OPENED_APP").empty());
    // Asked once already: later opens are not "initial".
    EXPECT_EQ(act("GET_INITIAL_FCM_MESSAGE"), Json::parse(R"({"success":true,"message":null})"));
}

TEST_F(PushActions, InitialMessageIsTheOneOpenedBeforeListening)
{
    windowActive = false;
    initApp();
    deliver(R"({"messageId":"launch","notification":{"title":"T"}})");
    // Opened before any listener started and before any ask, so the open is kept as the initial
    // message.
    notifications.activate(1);
    const Json first = act("GET_INITIAL_FCM_MESSAGE");
    EXPECT_EQ(first["message"]["messageId"], "launch");
    // The initial message is handed out only once.
    EXPECT_EQ(act("GET_INITIAL_FCM_MESSAGE"), Json::parse(R"({"success":true,"message":null})"));
}

// --- local notifications ---

TEST(NotificationImportance, LevelsAndUrgencies)
{
    struct Row {
        Json given;
        // When set, importanceOf receives a null pointer, standing for a missing field.
        bool absent;
        Importance level;
    };
    // The integers 0 to 5 and their names map to levels, with names in any case ("Low", "MAX").
    // Anything else falls to high: out-of-range 6 and -1, an unknown name, a float even with an
    // integral value, a bool, an object, or no value.
    const Row rows[] = {
        {5, false, Importance::max},          {"MAX", false, Importance::max},
        {0, false, Importance::none},         {"none", false, Importance::none},
        {1, false, Importance::min},          {"Low", false, Importance::low},
        {3, false, Importance::defaultLevel}, {"default", false, Importance::defaultLevel},
        {6, false, Importance::high},         {-1, false, Importance::high},
        {"urgent", false, Importance::high},  {2.0, false, Importance::high},
        {true, false, Importance::high},      {Json::object(), false, Importance::high},
        {nullptr, true, Importance::high},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.given.dump());
        EXPECT_EQ(importanceOf(row.absent ? nullptr : &row.given), row.level);
    }
    using U = DesktopNotifications::Urgency;
    // Levels up to low map to low urgency, default and high map to normal, and only max maps to
    // critical.
    EXPECT_EQ(urgencyOf(Importance::none), U::low);
    EXPECT_EQ(urgencyOf(Importance::min), U::low);
    EXPECT_EQ(urgencyOf(Importance::low), U::low);
    EXPECT_EQ(urgencyOf(Importance::defaultLevel), U::normal);
    EXPECT_EQ(urgencyOf(Importance::high), U::normal);
    EXPECT_EQ(urgencyOf(Importance::max), U::critical);
}

TEST_F(PushActions, InitLocalNotificationsValidatesAndKeepsTheChannel)
{
    EXPECT_EQ(act("INIT_LOCAL_NOTIFICATIONS"),
              Json::parse(R"({"success":false,"error":"Missing \"defaultIcon\" in payload"})"));
    // A channel object needs both id and name.
    EXPECT_EQ(act("INIT_LOCAL_NOTIFICATIONS", {{"defaultIcon", "bell"}, {"channel", {{"id", "c"}}}}),
              Json::parse(R"({"success":false,"error":"channel must include id and name"})"));
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();

    // A channel given as text is no channel.
    EXPECT_EQ(act("INIT_LOCAL_NOTIFICATIONS", {{"defaultIcon", "bell"}, {"channel", "chat"}}),
              Json::parse(R"({"success":true})"));
    EXPECT_TRUE(log.containsBody(QStringLiteral("PushNotif [INF] Local notifications initialized (icon=bell)")));
    EXPECT_FALSE(pushNotif.defaultChannel());
    EXPECT_EQ(act("SHOW_LOCAL_NOTIFICATION", {{"id", 1}, {"iconResName", "bell"}}),
              (Json {{"success", false}, {"error", PushNotif::kNoChannelText}}));

    EXPECT_EQ(
        act("INIT_LOCAL_NOTIFICATIONS",
            {{"defaultIcon", "bell"}, {"channel", {{"id", "alerts"}, {"name", "Alerts"}, {"importance", "MAX"}}}}),
        Json::parse(R"({"success":true})"));
    ASSERT_TRUE(pushNotif.defaultChannel());
    EXPECT_EQ(pushNotif.defaultChannel()->importance, Importance::max);

    // No server: the failure text, logged, and the channel stays.
    notifications.unavailable = "No desktop notification server on the session bus (org.freedesktop.Notifications)";
    const Json failed =
        act("INIT_LOCAL_NOTIFICATIONS", {{"defaultIcon", "bell"}, {"channel", {{"id", "x"}, {"name", "X"}}}});
    EXPECT_EQ(failed, (Json {{"success", false}, {"error", *notifications.unavailable}}));
    EXPECT_TRUE(log.containsBody(QStringLiteral("Bridge [ERR] INIT_LOCAL_NOTIFICATIONS: ")
                                 + toQString(*notifications.unavailable)));
    EXPECT_EQ(pushNotif.defaultChannel()->id, QStringLiteral("alerts"));
}

TEST_F(PushActions, ShowUsesTheDefaultChannelAndReplacesBySameId)
{
    // Before any initialisation the missing channel is what a page learns first.
    EXPECT_EQ(act("SHOW_LOCAL_NOTIFICATION", {{"id", 1}, {"iconResName", "bell"}}),
              (Json {{"success", false}, {"error", PushNotif::kNoChannelText}}));
    // A channel named in the show call is not enough before INIT_LOCAL_NOTIFICATIONS has run.
    EXPECT_EQ(
        act("SHOW_LOCAL_NOTIFICATION", {{"id", 1}, {"iconResName", "bell"}, {"channelId", "c"}, {"channelName", "C"}}),
        Json::parse(
            R"({"success":false,"error":"Local notifications are not initialized: call INIT_LOCAL_NOTIFICATIONS first"})"));
    act("INIT_LOCAL_NOTIFICATIONS",
        {{"defaultIcon", "bell"}, {"channel", {{"id", "alerts"}, {"name", "Alerts"}, {"importance", 5}}}});

    EXPECT_EQ(act("SHOW_LOCAL_NOTIFICATION", {{"iconResName", "bell"}}),
              Json::parse(R"({"success":false,"error":"Payload must include id (int) and iconResName"})"));
    EXPECT_EQ(act("SHOW_LOCAL_NOTIFICATION", {{"id", 3}}),
              Json::parse(R"({"success":false,"error":"Payload must include id (int) and iconResName"})"));
    // Ids outside the 32-bit signed range are refused: 2147483648 is 2^31, -2147483649 is -2^31-1,
    // and 1e300 is far beyond.
    for (const Json& id : {Json(2147483648.0), Json(-2147483649.0), Json(1e300)}) {
        const Json refused = act("SHOW_LOCAL_NOTIFICATION", {{"id", id}, {"iconResName", "bell"}});
        EXPECT_EQ(refused["success"], false) << id.dump();
    }
    // A numeric string is not taken as an id.
    EXPECT_EQ(act("SHOW_LOCAL_NOTIFICATION", {{"id", "7"}, {"iconResName", "bell"}})["success"], false);
    ASSERT_TRUE(notifications.shown.empty());

    // The fractional id 7.9 is taken as 7, as the later show with id 7 replaces this one.
    EXPECT_EQ(act("SHOW_LOCAL_NOTIFICATION", {{"id", 7.9},
                                              {"iconResName", "mail-unread"},
                                              {"title", "<b>Hi</b>"},
                                              {"body", "there"},
                                              {"payload", "p-1"}}),
              Json::parse(R"({"success":true})"));
    ASSERT_EQ(notifications.shown.size(), 1u);
    // A first show replaces nothing (0). The later show with the same page id carries server id 1,
    // so it replaces this notification.
    EXPECT_EQ(notifications.shown[0].replacesId, 0u);
    EXPECT_EQ(notifications.shown[0].title, QStringLiteral("<b>Hi</b>")) << "escaping is the server client's business";
    EXPECT_EQ(notifications.shown[0].iconName, QStringLiteral("mail-unread"));
    EXPECT_EQ(notifications.shown[0].category, QStringLiteral("alerts"));
    // Critical because the default channel was created with importance 5, which is max.
    EXPECT_EQ(notifications.shown[0].urgency, DesktopNotifications::Urgency::critical);

    // channelId without channelName takes the default channel's name; another channel's
    // importance is not known, so it shows at normal urgency.
    EXPECT_EQ(act("SHOW_LOCAL_NOTIFICATION", {{"id", 7}, {"iconResName", "bell"}, {"channelId", "orders"}}),
              Json::parse(R"({"success":true})"));
    ASSERT_EQ(notifications.shown.size(), 2u);
    EXPECT_EQ(notifications.shown[1].replacesId, 1u) << "the same page id replaces the shown notification";
    EXPECT_EQ(notifications.shown[1].category, QStringLiteral("orders"));
    EXPECT_EQ(notifications.shown[1].urgency, DesktopNotifications::Urgency::normal);
}

TEST_F(PushActions, IconsAreNamesOrImagesInsideTheBundlesElseTheDefaultIcon)
{
    // The icon below sits under the bundles directory, and secret.png sits outside it in the
    // parent directory.
    act("INIT_LOCAL_NOTIFICATIONS", {{"defaultIcon", "bell"}, {"channel", {{"id", "c"}, {"name", "C"}}}});
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("bundles/app/icons"))));
    QFile icon(dir.filePath(QStringLiteral("bundles/app/icons/bell.png")));
    ASSERT_TRUE(icon.open(QIODevice::WriteOnly));
    icon.write("png");
    icon.close();
    QFile outside(dir.filePath(QStringLiteral("secret.png")));
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.close();

    EXPECT_EQ(act("SHOW_LOCAL_NOTIFICATION", {{"id", 1}, {"iconResName", "app/icons/bell.png"}})["success"], true);
    ASSERT_EQ(notifications.shown.size(), 1u);
    // An image found inside the bundles is passed as a full image path, and the icon name is then
    // left empty.
    EXPECT_EQ(notifications.shown[0].imagePath, dir.filePath(QStringLiteral("bundles/app/icons/bell.png")));
    EXPECT_TRUE(notifications.shown[0].iconName.isEmpty());

    // Neither a freedesktop icon name nor an image inside the bundles: the notification shows
    // with the default icon, and a line says why.
    for (const char* bad : {"@mipmap/ic_launcher", "../secret.png", "/etc/passwd", "app/icons/missing.png",
                            "app/../../secret.png", "a b"}) {
        SCOPED_TRACE(bad);
        log.clear();
        EXPECT_EQ(act("SHOW_LOCAL_NOTIFICATION", {{"id", 2}, {"iconResName", bad}}),
                  Json::parse(R"({"success":true})"));
        EXPECT_EQ(notifications.shown.back().iconName, QStringLiteral("bell"));
        EXPECT_TRUE(notifications.shown.back().imagePath.isEmpty());
        EXPECT_TRUE(log.containsBody(QStringLiteral("PushNotif [WRN] Icon '") + QString::fromUtf8(bad)
                                     + QStringLiteral("' is neither a freedesktop icon name nor an image in the "
                                                      "bundles: using the default icon 'bell'")))
            << log.lines().join('\n').toStdString();
    }
}

// The default icon is a phone's resource name too: the application's own icon, with a line.
TEST_F(PushActions, WhenTheDefaultIconNamesNothingEitherTheAppsIconShows)
{
    EXPECT_EQ(act("INIT_LOCAL_NOTIFICATIONS",
                  {{"defaultIcon", "@mipmap/ic_launcher"}, {"channel", {{"id", "c"}, {"name", "C"}}}}),
              Json::parse(R"({"success":true})"));
    EXPECT_EQ(act("SHOW_LOCAL_NOTIFICATION", {{"id", 1}, {"iconResName", "@drawable/ic_stat"}}),
              Json::parse(R"({"success":true})"));
    ASSERT_EQ(notifications.shown.size(), 1u);
    // When the default icon cannot be used either, the application id is used as the icon name.
    EXPECT_EQ(notifications.shown[0].iconName, settings::appId());
    EXPECT_TRUE(log.containsBody(QStringLiteral("PushNotif [WRN] Icon '@drawable/ic_stat' is neither a freedesktop "
                                                "icon name nor an image in the bundles: using the application's icon '")
                                 + settings::appId() + u'\''))
        << log.lines().join('\n').toStdString();

    // A push message that arrives while the window is inactive shows with the same icon.
    initApp();
    act("START_FCM_LISTENERS");
    windowActive = false;
    deliver(R"({"messageId":"m1","notification":{"title":"Order shipped"}})");
    // The second notification is the push message shown while the window is inactive.
    ASSERT_EQ(notifications.shown.size(), 2u) << log.lines().join('\n').toStdString();
    EXPECT_EQ(notifications.shown[1].title, QStringLiteral("Order shipped"));
    EXPECT_EQ(notifications.shown[1].iconName, settings::appId());
}

TEST_F(PushActions, ActivationPushesTheTapWithThePagesIdAndRaisesTheWindow)
{
    act("INIT_LOCAL_NOTIFICATIONS", {{"defaultIcon", "bell"}, {"channel", {{"id", "c"}, {"name", "C"}}}});
    // From here the fake server numbers notifications 40 and 41, so each tap must be mapped back
    // to page ids 7 and 8.
    notifications.nextId = 40;  // the server's ids differ from the page's
    act("SHOW_LOCAL_NOTIFICATION", {{"id", 7}, {"iconResName", "bell"}, {"payload", "order-42"}});
    act("SHOW_LOCAL_NOTIFICATION", {{"id", 8}, {"iconResName", "bell"}});

    notifications.activate(40, QStringLiteral("default"), std::nullopt, QStringLiteral("xdg-token"));
    notifications.activate(41, QStringLiteral("inline-reply"), QStringLiteral("on my way"));
    // An id this app never showed gives no tap.
    notifications.activate(99);  // another application's notification
    spinUntil([] { return false; }, 20);
    const auto taps = eventsNamed("LOCAL_NOTIFICATION_TAPPED");
    ASSERT_EQ(taps.size(), 2u);
    // The default action gives a null actionId, and the page's own payload "order-42" is returned.
    EXPECT_EQ(taps[0]["payload"], Json::parse(R"({"id":7,"actionId":null,"input":null,"payload":"order-42",
        "notificationResponseType":"selectedNotificationAction"})"));
    EXPECT_EQ(taps[1]["payload"], Json::parse(R"({"id":8,"actionId":"inline-reply","input":"on my way","payload":null,
        "notificationResponseType":"selectedNotificationAction"})"));
    // Each tap of this app raises the window, with an empty token when the activation gave none.
    EXPECT_EQ(raised, (std::vector<QString> {QStringLiteral("xdg-token"), QString()}));

    // A server that restarted hands out its ids anew: the old ones mean nothing.
    notifications.onReset();
    notifications.activate(40);
    EXPECT_EQ(eventsNamed("LOCAL_NOTIFICATION_TAPPED").size(), 2u);
}

TEST_F(PushActions, PermissionIsAuthorizedOnTheDesktopWithItsLogLines)
{
    initApp();
    EXPECT_EQ(act("REQUEST_NOTIFICATION_PERMISSION"),
              Json::parse(R"({"success":true,"authorizationStatus":"authorized"})"));
    // The desktop has no Android permission to ask for, so the granted value is logged as null and
    // the status is authorized.
    EXPECT_TRUE(log.containsBody(QStringLiteral("PushNotif [INF] Android POST_NOTIFICATIONS request → granted=null")));
    EXPECT_TRUE(log.containsBody(QStringLiteral("PushNotif [INF] FirebaseMessaging permission → status=authorized")));
    // A payload field of the wrong type makes the request fail.
    EXPECT_EQ(act("REQUEST_NOTIFICATION_PERMISSION", {{"alert", "yes"}})["success"], false);
}

}  // namespace
