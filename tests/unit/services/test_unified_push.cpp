// The UnifiedPush connector and PushNotif on a private session bus with the fixture distributor:
// registration, the endpoint, encrypted messages through to the message map, and a missing,
// refusing or silent distributor.
#include "common/file_util.h"
#include "fixtures/push_distributor_fixture.h"
#include "fixtures/web_push_encryptor.h"
#include "platform/desktop_notifications.h"
#include "platform/push_distributor.h"
#include "services/push_notif.h"
#include "services/web_push_crypto.h"
#include "support/test_support.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

using namespace appshell;
using namespace appshell::test;

namespace {

// Accepts every notification call and shows nothing: probe finishes at once, show reports
// notification id 1, and both handlers are dropped, so PushNotif can run where only push delivery
// is under test.
class NoNotifications : public DesktopNotifications {
public:
    QCoro::Task<> probe() override { co_return; }
    QCoro::Task<uint32_t> show(Request) override { co_return 1u; }
    void setActivationHandler(ActivationHandler) override {}
    void setServerResetHandler(std::function<void()>) override {}
};

// Members are built in declaration order, so the folder, the notifications and the connector exist
// before push takes references to them, and they are destroyed after it; push must stay below
// them. Each test makes its own PushDistributorFixture, so the fixture itself starts with no
// distributor on the bus.
class UnifiedPush : public ::testing::Test {
protected:
    QTemporaryDir dir;
    NoNotifications notifications;
    // The connector is exported under this bus name: the distributor fixture reports it as the
    // service that registered, and Forger addresses it directly.
    const std::unique_ptr<PushDistributor> connector = PushDistributor::create(QStringLiteral("dev.appshell.desktop"));
    // The keys file sits in the test's own temporary folder, so each test starts with no stored
    // registration unless its SetUp writes one first.
    PushNotif push {notifications, *connector,
                    PushNotif::Options {.keysFile = dir.filePath(QStringLiteral("keys.json"))}};
    // Every foregroundMessage payload, in arrival order; tests count it to prove that duplicates
    // and foreign messages were dropped.
    std::vector<Json> messages;
    LogCapture log;

    void SetUp() override
    {
        // Connected before initializeApp so that no message can be emitted unheard; with push as
        // the context object, the connection goes away with push.
        QObject::connect(&push, &PushNotif::foregroundMessage, &push, [this](const Json& m) { messages.push_back(m); });
        // run drives the task to its end and rethrows its exception, which failureOf relies on.
        // The start-up tests below show getToken failing when initializeApp was never called.
        run(push.initializeApp(Json {{"projectId", "p"}}));
    }
    // getToken yields the subscription as JSON text (endpoint plus keys.p256dh and keys.auth); the
    // optional is dereferenced unchecked, so this helper is only for requests expected to succeed.
    Json token() { return Json::parse(run(push.getToken())->toStdString()); }
    // Encrypts as an application server would, for the subscription's receiver key and auth
    // secret, both base64url in the JSON; the result is the raw body the fixture delivers.
    QByteArray encrypted(const Json& subscription, const QByteArray& plaintext)
    {
        return encryptWebPush(plaintext,
                              web_push::fromBase64Url(toQString(subscription["keys"]["p256dh"].get<std::string>())),
                              web_push::fromBase64Url(toQString(subscription["keys"]["auth"].get<std::string>())));
    }
    // Returns the exception's text, or "no failure" when the task completes, so a test can compare
    // the exact message the page would get.
    std::string failureOf(QCoro::Task<std::optional<QString>> task)
    {
        try {
            run(std::move(task));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no failure";
    }
};

TEST_F(UnifiedPush, RegistersAndDeliversDecryptedMessages)
{
    // Declared in the test, so the distributor is on the bus only while this test runs.
    PushDistributorFixture distributor;
    ASSERT_TRUE(distributor.ok());
    // The first token request registers with the fixture.
    const Json subscription = token();
    EXPECT_EQ(subscription["endpoint"], toStd(distributor.endpoint()));
    EXPECT_EQ(distributor.service(), QStringLiteral("dev.appshell.desktop"));
    EXPECT_FALSE(distributor.token().isEmpty());

    // The message id comes from the distributor ("up-1"), not from the plaintext; sentTime 1500.5
    // comes out as 1500, as checked below.
    distributor.deliver(encrypted(subscription, R"({"notification":{"title":"Hi"},"sentTime":1500.5})"),
                        QStringLiteral("up-1"));
    ASSERT_TRUE(spinUntil([this] { return !messages.empty(); }));
    EXPECT_EQ(messages[0]["messageId"], "up-1");
    EXPECT_EQ(messages[0]["notification"]["title"], "Hi");
    EXPECT_EQ(messages[0]["sentTime"], 1500);

    // Another token is not ours; the first version of the interface is heard too.
    distributor.deliver(encrypted(subscription, "{}"), {}, QStringLiteral("someone-else"));
    // deliverV1 speaks the first version of the distributor interface. The "someone-else" message
    // sent just before carries a token that is not ours and must not be counted.
    distributor.deliverV1(encrypted(subscription, R"({"data":{"v":"1"}})"), QStringLiteral("up-2"));
    ASSERT_TRUE(spinUntil([this] { return messages.size() >= 2; }));
    // A predicate that never holds just spins the event loop for 100 ms, which gives a wrongly
    // accepted message time to arrive before the exact count.
    spinUntil([] { return false; }, 100);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1]["messageId"], "up-2");

    // Garbage is dropped and said so in the log.
    distributor.deliver(QByteArray(100, 'x'));
    // Garbage yields no message, so the wait is on the log line instead; the unchanged count then
    // shows nothing was emitted.
    ASSERT_TRUE(spinUntil([this] { return !log.bodies().filter(QStringLiteral("Push message dropped")).isEmpty(); }));
    EXPECT_EQ(messages.size(), 2u);
}

TEST_F(UnifiedPush, ATokenRequestDuringTheStartsRenewalRegistersOnce)
{
    // The start renews the registration in the background and the page asks for its token right
    // after: one registration, one endpoint for both.
    PushDistributorFixture distributor;
    ASSERT_TRUE(distributor.ok());
    // The renewal task is held unfinished while token() runs and is driven to its end only
    // afterwards, so the two requests overlap; one registration in the fixture shows that they
    // shared it.
    QCoro::Task<> renewing = push.resumeRegistration();
    const Json subscription = token();
    run(std::move(renewing));
    EXPECT_EQ(distributor.registrations(), 1);
    EXPECT_EQ(subscription["endpoint"], toStd(distributor.endpoint()));
    // A later request reuses the registration: the endpoint and the count stay the same.
    EXPECT_EQ(token()["endpoint"], subscription["endpoint"]);
    EXPECT_EQ(distributor.registrations(), 1);
}

TEST_F(UnifiedPush, WithoutADistributorTheTokenFailsAtOnceNamingWhatIsMissing)
{
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(failureOf(push.getToken()),
              "No UnifiedPush distributor on the session bus: push messages need one (a D-Bus "
              "service named org.unifiedpush.Distributor.*)");
    // One second is well under the 3 s reply timeout, so the absence is found without waiting for
    // an answer.
    EXPECT_LT(clock.elapsed(), 1000);
}

TEST_F(UnifiedPush, ARefusingOrSilentDistributorFailsInBoundedTime)
{
    PushDistributorFixture distributor;
    ASSERT_TRUE(distributor.ok());
    // In refuse mode the fixture answers with a refusal whose reason, ACTION_REQUIRED, ends up in
    // the error text.
    distributor.setMode(PushDistributorFixture::Mode::refuse);
    EXPECT_EQ(failureOf(push.getToken()), "The push distributor refused the registration: ACTION_REQUIRED");

    distributor.setMode(PushDistributorFixture::Mode::silent);
    QElapsedTimer clock;
    clock.start();
    // In silent mode nothing answers, and the 3 s reply timeout ends the request; the 6 s bound
    // leaves room for a slow machine.
    EXPECT_EQ(failureOf(push.getToken()), "The push distributor did not answer within 3 s");
    EXPECT_LT(clock.elapsed(), 6000);

    // It comes round: the next request registers.
    distributor.setMode(PushDistributorFixture::Mode::answer);
    // After a refusal and a timeout nothing is left blocking: the next request registers normally.
    const Json again = token();
    EXPECT_EQ(again["endpoint"], toStd(distributor.endpoint()));
}

TEST_F(UnifiedPush, ADistributorThatQuitsAndComesBackIsRegisteredWithAgainButAnotherIsNotTakenUnasked)
{
    std::string firstEndpoint;
    {
        // Scoped so that this distributor leaves the bus at the closing brace.
        PushDistributorFixture distributor;
        ASSERT_TRUE(distributor.ok());
        firstEndpoint = token()["endpoint"];
        // The fixture tells the connector it dropped the registration; the connector logs that,
        // and the wait below looks for the line.
        distributor.unregister();
        ASSERT_TRUE(
            spinUntil([this] { return !log.bodies().filter(QStringLiteral("dropped the registration")).isEmpty(); }));
    }
    // With the distributor gone, the error is the same as when none was ever there.
    EXPECT_EQ(failureOf(push.getToken()),
              "No UnifiedPush distributor on the session bus: push messages need one (a D-Bus "
              "service named org.unifiedpush.Distributor.*)");
    {
        // Another name is not the distributor registered with: any program can take one.
        PushDistributorFixture other(QStringLiteral("org.unifiedpush.Distributor.other"));
        ASSERT_TRUE(other.ok());
        // A different distributor name is refused although it is the only one on the bus; the
        // error names the default fixture name that the first registration stored.
        EXPECT_EQ(failureOf(push.getToken()),
                  "The push distributor registered with before (org.unifiedpush.Distributor.fixture) is not on the "
                  "session bus; start it, or set APPSHELL_PUSH_DISTRIBUTOR to choose another");
        // The other distributor never received a registration request.
        EXPECT_EQ(other.registrations(), 0);
    }
    // A fresh fixture under the stored name is accepted again.
    PushDistributorFixture back;
    ASSERT_TRUE(back.ok());
    const Json again = token();
    // Its endpoint differs from the first one, so a new registration took place rather than reuse
    // of the old endpoint.
    EXPECT_NE(again["endpoint"], firstEndpoint);
    EXPECT_EQ(again["endpoint"], toStd(back.endpoint()));
}

// Calls the connector's methods from a connection of its own, as any program on the bus can.
class Forger {
public:
    // A second, named connection gets its own unique bus name, so calls sent through it come from
    // a sender other than the distributor even when they carry the right token.
    Forger() : m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("forger"))) {}
    // Closes the named connection so that a later Forger can reuse the name.
    ~Forger() { QDBusConnection::disconnectFromBus(QStringLiteral("forger")); }
    void call(const QString& member, const QVariantMap& args)
    {
        // Addressed to the connector's bus name, object path and interface, just as the
        // distributor would call it.
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("dev.appshell.desktop"),
                                                           QStringLiteral("/org/unifiedpush/Connector"),
                                                           QStringLiteral("org.unifiedpush.Connector2"), member);
        // The arguments travel as one map, the form the connector's methods take.
        call << args;
        // Not waited for: the connector answers on this very thread.
        m_bus.asyncCall(call);
    }

private:
    QDBusConnection m_bus;
};

TEST_F(UnifiedPush, OnlyTheDistributorRegisteredWithIsHeardAndAMessageIdCountsOnce)
{
    PushDistributorFixture distributor;
    ASSERT_TRUE(distributor.ok());
    const Json subscription = token();
    // Encrypted once and reused, so the other program's message and the distributor's carry the
    // same bytes; only the sender differs.
    const QByteArray body = encrypted(subscription, R"({"data":{"transfer":"approved"}})");

    // Another program that learnt the token: its message, endpoint and unregistration are ignored.
    Forger forger;
    // Message, NewEndpoint and Unregistered, each with the real token.
    forger.call(QStringLiteral("Message"), {{QStringLiteral("token"), distributor.token()},
                                            {QStringLiteral("message"), body},
                                            {QStringLiteral("id"), QStringLiteral("forged-1")}});
    forger.call(QStringLiteral("NewEndpoint"), {{QStringLiteral("token"), distributor.token()},
                                                {QStringLiteral("endpoint"), QStringLiteral("https://evil.example/")}});
    forger.call(QStringLiteral("Unregistered"), {{QStringLiteral("token"), distributor.token()}});
    // One log line per rejected call: three calls, so at least three lines.
    ASSERT_TRUE(spinUntil([this] {
        return log.bodies().filter(QStringLiteral("which is not the distributor registered with")).size() >= 3;
    }));
    EXPECT_TRUE(messages.empty());
    // The endpoint is unchanged, so NewEndpoint was ignored; the missing "dropped the
    // registration" line shows that Unregistered was ignored too.
    const Json still = token();
    EXPECT_EQ(still["endpoint"], subscription["endpoint"]);
    EXPECT_TRUE(log.bodies().filter(QStringLiteral("dropped the registration")).isEmpty());

    // The distributor's own: each message id once, whether the id is the distributor's or the
    // application server's inside the message.
    const QByteArray withOwnId = encrypted(subscription, R"({"messageId":"m-1","data":{}})");
    // Five deliveries yield three messages. The repeated up-1 is dropped. Both copies of withOwnId
    // carry messageId m-1 inside, which counts instead of up-2 and up-3, so the second copy is
    // dropped. up-4 is new although its bytes equal the first.
    distributor.deliver(body, QStringLiteral("up-1"));
    distributor.deliver(body, QStringLiteral("up-1"));
    distributor.deliver(withOwnId, QStringLiteral("up-2"));
    distributor.deliver(withOwnId, QStringLiteral("up-3"));
    distributor.deliver(body, QStringLiteral("up-4"));
    ASSERT_TRUE(spinUntil([this] { return messages.size() >= 3; }));
    // 300 ms of extra spinning lets any wrongly accepted duplicate arrive before the exact count.
    spinUntil([] { return false; }, 300);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0]["messageId"], "up-1");
    // The application server's id inside the message wins over the distributor's id.
    EXPECT_EQ(messages[1]["messageId"], "m-1");
    EXPECT_EQ(messages[2]["messageId"], "up-4");
}

TEST_F(UnifiedPush, TheDistributorIsChosenOnceAndKeptWithTheKeys)
{
    // A name that sorts first, taken by whoever came first.
    PushDistributorFixture squatter(QStringLiteral("org.unifiedpush.Distributor.aaa"));
    // Two distributors and no choice made yet: neither is taken, and the error lists both in name
    // order.
    PushDistributorFixture real(QStringLiteral("org.unifiedpush.Distributor.real"));
    ASSERT_TRUE(squatter.ok() && real.ok());
    EXPECT_EQ(failureOf(push.getToken()),
              "Several push distributors on the session bus (org.unifiedpush.Distributor.aaa, "
              "org.unifiedpush.Distributor.real): set APPSHELL_PUSH_DISTRIBUTOR to the one to use");

    // The variable names the distributor to use when several are on the bus.
    qputenv("APPSHELL_PUSH_DISTRIBUTOR", "org.unifiedpush.Distributor.real");
    const Json chosen = token();
    EXPECT_EQ(chosen["endpoint"], toStd(real.endpoint()));
    // Unset at once, so the rest of this test and later tests run without it.
    qunsetenv("APPSHELL_PUSH_DISTRIBUTOR");
    // The keys file records the chosen distributor next to the keys.
    const auto stored = parseJson(readFile(dir.filePath(QStringLiteral("keys.json"))));
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["distributor"], "org.unifiedpush.Distributor.real");

    // Once chosen, the same one, unasked; the squatter never hears of us.
    real.unregister();
    ASSERT_TRUE(
        spinUntil([this] { return !log.bodies().filter(QStringLiteral("dropped the registration")).isEmpty(); }));
    // Without the variable, the stored choice alone picks real again. That makes two registrations
    // with real and none with the squatter.
    const Json again = token();
    EXPECT_EQ(again["endpoint"], toStd(real.endpoint()));
    EXPECT_EQ(real.registrations(), 2);
    EXPECT_EQ(squatter.registrations(), 0);
}

// A later run: the keys file names the distributor an earlier run registered with.
class UnifiedPushAfterAChoice : public UnifiedPush {
protected:
    // Writes an earlier run's keys file before the base SetUp, so initializeApp finds it.
    void SetUp() override
    {
        // Freshly generated, so the stored private and public keys belong together.
        const web_push::ReceiverKeys keys = web_push::generateReceiverKeys();
        // The keys are stored as base64url; "distributor" is the earlier run's choice.
        const Json file = {{"token", "earlier-token"},
                           {"privateKey", toStd(web_push::toBase64Url(keys.privateKey))},
                           {"publicKey", toStd(web_push::toBase64Url(keys.publicKey))},
                           {"auth", toStd(web_push::toBase64Url(keys.authSecret))},
                           {"distributor", "org.unifiedpush.Distributor.real"}};
        writeFileAtomic(dir.filePath(QStringLiteral("keys.json")), QByteArray::fromStdString(dumpJson(file)));
        // The base SetUp then connects foregroundMessage and calls initializeApp.
        UnifiedPush::SetUp();
    }
};

TEST_F(UnifiedPushAfterAChoice, RegistersWithTheDistributorOfTheKeysFileWhateverElseIsThere)
{
    PushDistributorFixture squatter(QStringLiteral("org.unifiedpush.Distributor.aaa"));
    PushDistributorFixture real(QStringLiteral("org.unifiedpush.Distributor.real"));
    ASSERT_TRUE(squatter.ok() && real.ok());
    const Json subscription = token();
    // Two distributors are on the bus, yet there is no error: the stored name decides.
    EXPECT_EQ(subscription["endpoint"], toStd(real.endpoint()));
    // The fixture received the stored token, so the registration is renewed under it rather than
    // made anew.
    EXPECT_EQ(real.token(), QStringLiteral("earlier-token"));
    EXPECT_EQ(squatter.registrations(), 0);
}

}  // namespace

namespace {

// Records each show request and answers with its 1-based position as the notification id, so the
// first notification is id 1. It keeps the activation handler so the test can simulate a click.
class RecordingNotifications : public DesktopNotifications {
public:
    std::vector<Request> requests;
    ActivationHandler handler;

    QCoro::Task<> probe() override { co_return; }
    QCoro::Task<uint32_t> show(Request request) override
    {
        requests.push_back(request);
        co_return uint32_t(requests.size());
    }
    void setActivationHandler(ActivationHandler h) override { handler = std::move(h); }
    void setServerResetHandler(std::function<void()>) override {}
};

// The fixture's encrypted helper, for the tests that build PushNotif themselves.
QByteArray encryptedFor(const Json& subscription, const QByteArray& plaintext)
{
    return encryptWebPush(plaintext,
                          web_push::fromBase64Url(toQString(subscription["keys"]["p256dh"].get<std::string>())),
                          web_push::fromBase64Url(toQString(subscription["keys"]["auth"].get<std::string>())));
}

}  // namespace

// A shell the bus starts for a message has no page yet: the keys an earlier run stored are read at
// start, the message is shown, and its click leaves it for the page that comes.
TEST(UnifiedPushAtStart, StoredKeysHearAMessageBeforeThePageAndTheOpenedOneWaitsForIt)
{
    QTemporaryDir dir;
    // The keys file lies in a subfolder that does not exist yet.
    const QString keys = dir.filePath(QStringLiteral("push/keys.json"));
    PushDistributorFixture distributor;
    ASSERT_TRUE(distributor.ok());
    Json subscription;
    {
        // An earlier run, whose page registered.
        NoNotifications none;
        const auto connector = PushDistributor::create(QStringLiteral("dev.appshell.desktop"));
        // An earlier run registers and stores its keys and distributor in the file. Leaving the
        // scope destroys it and its connector, which frees the bus name for the next one.
        PushNotif earlier(none, *connector, PushNotif::Options {.keysFile = keys});
        run(earlier.initializeApp(Json {{"projectId", "p"}}));
        subscription = Json::parse(run(earlier.getToken())->toStdString());
    }

    RecordingNotifications shown;
    const auto connector = PushDistributor::create(QStringLiteral("dev.appshell.desktop"));
    // The new PushNotif shares the keys file but has had neither initializeApp nor startListening.
    PushNotif push(shown, *connector, PushNotif::Options {.keysFile = keys});
    std::vector<QString> raisedWith;
    // The window is never active, and raising it only records the activation token it was given.
    push.setWindowHooks(PushNotif::WindowHooks {
        .isActive = [] { return false; },
        .raiseAndActivate = [&raisedWith](const QString& token) { raisedWith.push_back(token); },
    });
    std::vector<Json> messages;
    QObject::connect(&push, &PushNotif::foregroundMessage, &push,
                     [&messages](const Json& m) { messages.push_back(m); });

    // The connector is on the bus before the keys are read (as at start, where the bus name is
    // taken meanwhile): a message that reaches it then waits for them instead of being dropped.
    ASSERT_TRUE(connector->exportConnector());
    // Delivered to the exported connector before the keys are read.
    distributor.deliver(
        encryptedFor(subscription, R"({"notification":{"title":"Shipped","body":"Parcel 42"},"data":{"order":"42"}})"),
        QStringLiteral("up-1"));
    // After 300 ms of spinning the message must still be waiting: not shown and not dropped.
    spinUntil([] { return false; }, 300);
    EXPECT_TRUE(shown.requests.empty());
    // startListening reads the stored keys; the waiting message is then decrypted and shown.
    run(push.startListening());
    ASSERT_TRUE(spinUntil([&shown] { return shown.requests.size() == 1; }));
    EXPECT_EQ(shown.requests[0].title, QStringLiteral("Shipped"));
    EXPECT_EQ(shown.requests[0].body, QStringLiteral("Parcel 42"));
    // It is also emitted once as foregroundMessage.
    ASSERT_EQ(messages.size(), 1u);

    // The click, before any page: the window is asked for with the server's token, and the page
    // that comes gets the message once, with the earlier run's subscription unchanged.
    ASSERT_TRUE(shown.handler);
    // Clicks notification 1 (the id show returned) with the default action and an activation token
    // from the notification server.
    shown.handler(DesktopNotifications::Activation {
        .id = 1, .actionKey = QStringLiteral("default"), .activationToken = QStringLiteral("tok")});
    // With no page yet, the click raises the window with that token.
    EXPECT_EQ(raisedWith, std::vector<QString> {QStringLiteral("tok")});
    // The page arrives only now.
    run(push.initializeApp(Json {{"projectId", "p"}}));
    // initialMessage hands out the clicked message once; the second call below returns nothing.
    const std::optional<Json> initial = run(push.initialMessage());
    ASSERT_TRUE(initial.has_value());
    EXPECT_EQ((*initial)["messageId"], "up-1");
    EXPECT_EQ((*initial)["data"], Json({{"order", "42"}}));
    EXPECT_FALSE(run(push.initialMessage()).has_value());
    // The keys stay the earlier run's: neither the start nor initializeApp made new ones.
    EXPECT_EQ(Json::parse(run(push.getToken())->toStdString())["keys"], subscription["keys"]);
}

TEST(UnifiedPushAtStart, WithoutStoredKeysTheStartMakesNoKeysAndShowsNothing)
{
    QTemporaryDir dir;
    const QString keys = dir.filePath(QStringLiteral("push/keys.json"));
    PushDistributorFixture distributor;
    ASSERT_TRUE(distributor.ok());
    RecordingNotifications shown;
    const auto connector = PushDistributor::create(QStringLiteral("dev.appshell.desktop"));
    PushNotif push(shown, *connector, PushNotif::Options {.keysFile = keys});
    // startListening with no keys file at all.
    run(push.startListening());
    // Junk addressed to an unknown token.
    distributor.deliver(QByteArray(200, 'x'), QStringLiteral("up-1"), QStringLiteral("some-token"));
    spinUntil([] { return false; }, 300);
    EXPECT_TRUE(shown.requests.empty());
    // Nothing is shown and no keys file is written.
    EXPECT_FALSE(QFileInfo::exists(keys));
    // getToken without initializeApp throws PushServiceError even with a distributor on the bus.
    EXPECT_THROW(run(push.getToken()), PushServiceError);
}
