// The UnifiedPush connector and PushNotif on a private session bus with the fixture distributor:
// registration, the endpoint, encrypted messages through to the message map, and a missing,
// refusing or silent distributor.
#include "fixtures/push_distributor_fixture.h"
#include "fixtures/web_push_encryptor.h"
#include "platform/desktop_notifications.h"
#include "platform/push_distributor.h"
#include "services/push_notif.h"
#include "services/web_push_crypto.h"
#include "support/test_support.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

using namespace appshell;
using namespace appshell::test;

namespace {

class NoNotifications : public DesktopNotifications {
public:
    QCoro::Task<> probe() override { co_return; }
    QCoro::Task<uint32_t> show(Request) override { co_return 1u; }
    void setActivationHandler(ActivationHandler) override {}
    void setServerResetHandler(std::function<void()>) override {}
};

class UnifiedPush : public ::testing::Test {
protected:
    QTemporaryDir dir;
    NoNotifications notifications;
    const std::unique_ptr<PushDistributor> connector = PushDistributor::create(QStringLiteral("dev.appshell.desktop"));
    PushNotif push {notifications, *connector,
                    PushNotif::Options {.keysFile = dir.filePath(QStringLiteral("keys.json"))}};
    std::vector<Json> messages;
    LogCapture log;

    void SetUp() override
    {
        QObject::connect(&push, &PushNotif::foregroundMessage, &push, [this](const Json& m) { messages.push_back(m); });
        run(push.initializeApp(Json {{"projectId", "p"}}));
    }
    Json token() { return Json::parse(run(push.getToken())->toStdString()); }
    QByteArray encrypted(const Json& subscription, const QByteArray& plaintext)
    {
        return encryptWebPush(plaintext,
                              web_push::fromBase64Url(toQString(subscription["keys"]["p256dh"].get<std::string>())),
                              web_push::fromBase64Url(toQString(subscription["keys"]["auth"].get<std::string>())));
    }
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
    PushDistributorFixture distributor;
    ASSERT_TRUE(distributor.ok());
    const Json subscription = token();
    EXPECT_EQ(subscription["endpoint"], toStd(distributor.endpoint()));
    EXPECT_EQ(distributor.service(), QStringLiteral("dev.appshell.desktop"));
    EXPECT_FALSE(distributor.token().isEmpty());

    distributor.deliver(encrypted(subscription, R"({"notification":{"title":"Hi"},"sentTime":1500.5})"),
                        QStringLiteral("up-1"));
    ASSERT_TRUE(spinUntil([this] { return !messages.empty(); }));
    EXPECT_EQ(messages[0]["messageId"], "up-1");
    EXPECT_EQ(messages[0]["notification"]["title"], "Hi");
    EXPECT_EQ(messages[0]["sentTime"], 1500);

    // Another token is not ours; the first version of the interface is heard too.
    distributor.deliver(encrypted(subscription, "{}"), {}, QStringLiteral("someone-else"));
    distributor.deliverV1(encrypted(subscription, R"({"data":{"v":"1"}})"), QStringLiteral("up-2"));
    ASSERT_TRUE(spinUntil([this] { return messages.size() >= 2; }));
    spinUntil([] { return false; }, 100);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1]["messageId"], "up-2");

    // Garbage is dropped and said so in the log.
    distributor.deliver(QByteArray(100, 'x'));
    ASSERT_TRUE(spinUntil([this] { return !log.bodies().filter(QStringLiteral("Push message dropped")).isEmpty(); }));
    EXPECT_EQ(messages.size(), 2u);
}

TEST_F(UnifiedPush, WithoutADistributorTheTokenFailsAtOnceNamingWhatIsMissing)
{
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(failureOf(push.getToken()),
              "No UnifiedPush distributor on the session bus: push messages need one (a D-Bus "
              "service named org.unifiedpush.Distributor.*)");
    EXPECT_LT(clock.elapsed(), 1000);
}

TEST_F(UnifiedPush, ARefusingOrSilentDistributorFailsInBoundedTime)
{
    PushDistributorFixture distributor;
    ASSERT_TRUE(distributor.ok());
    distributor.setMode(PushDistributorFixture::Mode::refuse);
    EXPECT_EQ(failureOf(push.getToken()), "The push distributor refused the registration: ACTION_REQUIRED");

    distributor.setMode(PushDistributorFixture::Mode::silent);
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(failureOf(push.getToken()), "The push distributor did not answer within 3 s");
    EXPECT_LT(clock.elapsed(), 6000);

    // It comes round: the next request registers.
    distributor.setMode(PushDistributorFixture::Mode::answer);
    const Json again = token();
    EXPECT_EQ(again["endpoint"], toStd(distributor.endpoint()));
}

TEST_F(UnifiedPush, ADistributorThatQuitsAndComesBackIsRegisteredWithAgain)
{
    std::string firstEndpoint;
    {
        PushDistributorFixture distributor;
        ASSERT_TRUE(distributor.ok());
        firstEndpoint = token()["endpoint"];
        distributor.unregister();
        ASSERT_TRUE(
            spinUntil([this] { return !log.bodies().filter(QStringLiteral("dropped the registration")).isEmpty(); }));
    }
    EXPECT_EQ(failureOf(push.getToken()),
              "No UnifiedPush distributor on the session bus: push messages need one (a D-Bus "
              "service named org.unifiedpush.Distributor.*)");
    PushDistributorFixture successor(QStringLiteral("org.unifiedpush.Distributor.successor"));
    ASSERT_TRUE(successor.ok());
    const Json again = token();
    EXPECT_NE(again["endpoint"], firstEndpoint);
    EXPECT_EQ(again["endpoint"], toStd(successor.endpoint()));
}

}  // namespace
