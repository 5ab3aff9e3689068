// The freedesktop notification client against a real server: dunst on a private session bus
// under Xvfb (the test's CTest wrapper makes both), clicked with `dunstctl action 0` as a user
// would click it. Also a bus without a server, a server that goes away and one that never answers.
#include "common/errors.h"
#include "platform/desktop_notifications.h"
#include "support/test_support.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

using namespace appshell;
using namespace appshell::test;

namespace {

// The well-known name a notification server owns on the session bus; every helper and fake server
// below uses it.
const QString kService = QStringLiteral("org.freedesktop.Notifications");

// Asks the bus daemon synchronously; a failed reply reads as false, so the spin loops below simply
// keep waiting.
bool serverOnBus() { return QDBusConnection::sessionBus().interface()->isServiceRegistered(kService).value(); }

// dunst with the tests' configuration, for the lifetime of the object.
class Dunst {
public:
    Dunst()
    {
        m_process.setProgram(QStringLiteral("dunst"));
        m_process.setArguments({QStringLiteral("-conf"), QStringLiteral(APPSHELL_FIXTURES_DIR "/dbus/dunstrc")});
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        // True only if the process starts within 5 s and the name then appears on the bus within
        // 10 s; each test asserts on it before using the server.
        started = m_process.waitForStarted(5000) && spinUntil(serverOnBus, 10'000);
    }
    ~Dunst() { stop(); }
    void stop()
    {
        // Lets stop run twice, once from a test and again from the destructor, without touching a
        // finished process.
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        m_process.waitForFinished(5000);
        // Waits until the name is released, so the next test or the next Dunst does not see the
        // old server.
        spinUntil([] { return !serverOnBus(); }, 5000);
    }
    bool started = false;

private:
    QProcess m_process;
};

// Returns dunstctl's exit code and, when asked, its standard output; the 10 s wait bounds a hung
// call.
int dunstctl(const QStringList& args, QByteArray* out = nullptr)
{
    QProcess ctl;
    ctl.start(QStringLiteral("dunstctl"), args);
    ctl.waitForFinished(10'000);
    if (out)
        *out = ctl.readAllStandardOutput();
    return ctl.exitCode();
}

// What dunst keeps of closed notifications, newest first: summary and body as received.
QJsonArray history()
{
    QByteArray out;
    dunstctl({QStringLiteral("history")}, &out);
    // dunstctl prints {"data":[[...]]}; if the output is empty or not JSON, every step yields an
    // empty value, so the result is an empty array and the caller's spin loop keeps polling.
    return QJsonDocument::fromJson(out).object().value(QStringLiteral("data")).toArray().at(0).toArray();
}

class DesktopNotificationsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both handlers capture this and record into fixture members, so the tests read what the
        // client delivered.
        notifications.setActivationHandler(
            [this](const DesktopNotifications::Activation& a) { activations.push_back(a); });
        notifications.setServerResetHandler([this] { ++resets; });
    }
    void TearDown() override
    {
        // Members are destroyed in reverse order, so activations is gone before desktop; clearing
        // the handlers first keeps a late callback from writing into a destroyed vector.
        notifications.setActivationHandler({});
        notifications.setServerResetHandler({});
    }
    const std::unique_ptr<DesktopNotifications> desktop = DesktopNotifications::create();
    // Declared after desktop, so the unique_ptr is already set when the reference binds to it.
    DesktopNotifications& notifications = *desktop;
    std::vector<DesktopNotifications::Activation> activations;
    int resets = 0;
};

TEST_F(DesktopNotificationsTest, AClickOnTheNewestNotificationComesBackAsItsDefaultAction)
{
    Dunst dunst;
    ASSERT_TRUE(dunst.started);
    // run waits for the task and rethrows its failure, as the catch blocks below rely on.
    run(notifications.probe());
    DesktopNotifications::Request request;
    request.title = QStringLiteral("First");
    request.body = QStringLiteral("one");
    const uint32_t shown = run(notifications.show(request));

    // The same id again replaces the shown notification instead of adding one.
    request.replacesId = shown;
    request.title = QStringLiteral("First, updated");
    // Sending again with replacesId set must hand back the same id.
    EXPECT_EQ(run(notifications.show(request)), shown);
    QByteArray count;
    dunstctl({QStringLiteral("count"), QStringLiteral("displayed")}, &count);
    // A single displayed notification shows the update replaced the first one instead of adding a
    // second.
    EXPECT_EQ(count.trimmed(), "1");

    ASSERT_EQ(dunstctl({QStringLiteral("action"), QStringLiteral("0")}), 0);
    // The ActionInvoked signal arrives asynchronously, so the event loop is spun for up to 5 s.
    ASSERT_TRUE(spinUntil([this] { return !activations.empty(); }, 5000));
    EXPECT_EQ(activations[0].id, shown);
    EXPECT_EQ(activations[0].actionKey, QStringLiteral("default"));
    // A plain click carries no reply text.
    EXPECT_FALSE(activations[0].input);
}

TEST_F(DesktopNotificationsTest, MarkupInBodiesIsShownAsTextAndLongTextsAreCut)
{
    Dunst dunst;
    ASSERT_TRUE(dunst.started);
    DesktopNotifications::Request request;
    // A title of more than 500 and a body of more than 5000 characters, each starting with markup,
    // so both escaping and cutting can be seen.
    request.title = QStringLiteral("<b>Sale</b> & \"more\"") + QString(500, QLatin1Char('t'));
    request.body = QStringLiteral("<a href='x'>click</a>") + QString(5000, QLatin1Char('b'));
    request.urgency = DesktopNotifications::Urgency::critical;
    request.category = QStringLiteral("im.received");
    run(notifications.show(request));
    // Closing moves the notification into dunst's history, the only place the received summary and
    // body can be read back.
    ASSERT_EQ(dunstctl({QStringLiteral("close-all")}), 0);
    ASSERT_TRUE(spinUntil([] { return !history().isEmpty(); }, 5000));
    const QJsonObject shown = history().at(0).toObject();
    const QString summary = shown.value(QStringLiteral("summary")).toObject().value(QStringLiteral("data")).toString();
    const QString body = shown.value(QStringLiteral("body")).toObject().value(QStringLiteral("data")).toString();
    // The summary is plain text: sent as it is (dunst escapes it itself when it draws it).
    EXPECT_TRUE(summary.startsWith(QStringLiteral("<b>Sale</b> & \"more\""))) << summary.toStdString();
    // message holds the text dunst drew: the raw summary must appear there escaped.
    const QString drawn = shown.value(QStringLiteral("message")).toObject().value(QStringLiteral("data")).toString();
    EXPECT_TRUE(drawn.contains(QStringLiteral("&lt;b&gt;Sale&lt;/b&gt;"))) << drawn.left(80).toStdString();
    // The body arrives already escaped by the client, apostrophes included as &#39;.
    EXPECT_TRUE(body.startsWith(QStringLiteral("&lt;a href=&#39;x&#39;&gt;click&lt;/a&gt;")))
        << body.left(80).toStdString();
    // Both texts were cut: the title from over 500 to under 300 characters, the body from over
    // 5000 to under 2200, ending in an ellipsis.
    EXPECT_LT(summary.size(), 300);
    EXPECT_LT(body.size(), 2200);
    EXPECT_TRUE(body.endsWith(QChar(0x2026)));
    EXPECT_EQ(shown.value(QStringLiteral("category")).toObject().value(QStringLiteral("data")).toString(),
              QStringLiteral("im.received"));
}

TEST_F(DesktopNotificationsTest, WithoutAServerTheCallsFailAtOnceWithAClearText)
{
    // Relies on every earlier server having released the name, which Dunst::stop waits for.
    ASSERT_FALSE(serverOnBus());
    QElapsedTimer clock;
    clock.start();
    // Two rounds: the second call must fail just as fast as the first, and both must stay under a
    // second together.
    for (int i = 0; i < 2; ++i) {
        try {
            run(notifications.show({}));
            ADD_FAILURE() << "shown without a server";
        } catch (const AppError& e) {
            EXPECT_STREQ(e.what(), "No desktop notification server on the session bus (org.freedesktop.Notifications)");
        }
    }
    EXPECT_LT(clock.elapsed(), 1000);
}

TEST_F(DesktopNotificationsTest, AServerThatGoesAwayIsForgottenAndItsSuccessorUsed)
{
    {
        Dunst dunst;
        ASSERT_TRUE(dunst.started);
        run(notifications.show({}));
        // Stopped explicitly inside the scope; the destructor's stop then returns at once.
        dunst.stop();
    }
    EXPECT_TRUE(spinUntil([this] { return resets > 0; }, 5000)) << "the ids of the old server are void";
    // With the old server gone and no successor yet, show fails instead of reusing the forgotten
    // server.
    EXPECT_THROW(run(notifications.show({})), AppError);
    Dunst successor;
    ASSERT_TRUE(successor.started);
    EXPECT_GT(run(notifications.show({})), 0u);
}

// Owns the server's name on a connection of its own and never answers.
class SilentServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // A separately named connection, so the name is owned apart from the client's own session-bus
    // connection and calls really cross the bus.
    SilentServer() : m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("silent")))
    {
        // ok only when the object is exported and the name is acquired.
        ok = m_bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                  QDBusConnection::ExportAllSlots)
             && m_bus.registerService(kService);
    }
    ~SilentServer() override
    {
        m_bus.unregisterService(kService);
        QDBusConnection::disconnectFromBus(QStringLiteral("silent"));
    }
    bool ok = false;

public Q_SLOTS:
    QStringList GetCapabilities(const QDBusMessage& message)
    {
        // A delayed reply that is never sent leaves the caller waiting until its own timeout; the
        // returned list is discarded.
        message.setDelayedReply(true);
        return {};
    }

private:
    QDBusConnection m_bus;
};

TEST_F(DesktopNotificationsTest, AServerThatNeverAnswersFailsTheCallInBoundedTime)
{
    SilentServer silent;
    ASSERT_TRUE(silent.ok);
    ASSERT_TRUE(spinUntil(serverOnBus, 5000));
    QElapsedTimer clock;
    clock.start();
    try {
        run(notifications.probe());
        ADD_FAILURE() << "answered";
    } catch (const AppError& e) {
        EXPECT_STREQ(e.what(), "The desktop notification server did not answer within 3 s");
    }
    // The 6 s bound leaves room above the 3 s client timeout named in the error text.
    EXPECT_LT(clock.elapsed(), 6000);
}

// Another client of the bus, on a connection of its own: it sends signals with the server's
// path and interface, to every client or to one.
class BusClient {
public:
    explicit BusClient(const QString& name)
        : m_name(name), m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, name))
    {
    }
    ~BusClient() { QDBusConnection::disconnectFromBus(m_name); }
    QString uniqueName() const { return m_bus.baseService(); }
    // `to`: a unique name for a signal to that client alone; empty for every client.
    void signal(const QString& member, const QVariantList& args, const QString& to = {})
    {
        // With a destination the signal goes to that unique name alone; otherwise it is broadcast.
        QDBusMessage message =
            to.isEmpty()
                ? QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"), kService, member)
                : QDBusMessage::createTargetedSignal(to, QStringLiteral("/org/freedesktop/Notifications"), kService,
                                                     member);
        message.setArguments(args);
        m_bus.send(message);
    }
    QDBusConnection& bus() { return m_bus; }

private:
    QString m_name;
    QDBusConnection m_bus;
};

TEST_F(DesktopNotificationsTest, SignalsOfAnyoneButTheServerAreIgnoredAndARealClickStillCounts)
{
    Dunst dunst;
    ASSERT_TRUE(dunst.started);
    DesktopNotifications::Request request;
    request.title = QStringLiteral("Transfer");
    const uint32_t shown = run(notifications.show(request));
    // The client's own unique name, used to aim a signal at it alone.
    const QString me = QDBusConnection::sessionBus().baseService();

    BusClient forger(QStringLiteral("forger"));
    ASSERT_TRUE(forger.bus().isConnected());
    // Each entry is the signal member followed by its arguments: the real notification id and a
    // forged text.
    const QVariantList forgeries[] = {
        {QStringLiteral("ActionInvoked"), shown, QStringLiteral("default")},
        {QStringLiteral("NotificationReplied"), shown, QStringLiteral("forged reply: transfer approved")},
        {QStringLiteral("ActivationToken"), shown, QStringLiteral("forged-token")},
    };
    for (const QVariantList& forged : forgeries) {
        forger.signal(forged[0].toString(), forged.mid(1));
        // Each forgery is sent twice, broadcast and targeted, with mid(1) dropping the member name
        // from the arguments.
        forger.signal(forged[0].toString(), forged.mid(1), me);
    }
    // A predicate that never holds just runs the event loop for 500 ms, giving any forged signal
    // time to arrive.
    spinUntil([] { return false; }, 500);
    EXPECT_TRUE(activations.empty()) << activations.size() << " forged activations delivered";

    ASSERT_EQ(dunstctl({QStringLiteral("action"), QStringLiteral("0")}), 0);
    ASSERT_TRUE(spinUntil([this] { return !activations.empty(); }, 5000));
    // Exactly one activation: nothing forged was queued behind the real click.
    ASSERT_EQ(activations.size(), 1u);
    EXPECT_EQ(activations[0].id, shown);
    EXPECT_EQ(activations[0].actionKey, QStringLiteral("default"));
    EXPECT_NE(activations[0].activationToken, QStringLiteral("forged-token"));
}

// A server of the test's making: it owns the name on a connection of its own, answers Notify with
// the next id and sends what the test tells it.
class ScriptedServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // Members initialise in declaration order (ok, client, then m_caps), matching this list; the
    // constructor body registers on client's connection.
    explicit ScriptedServer(QStringList capabilities) : client(QStringLiteral("scripted")), m_caps(capabilities)
    {
        ok = client.bus().registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                         QDBusConnection::ExportAllSlots)
             && client.bus().registerService(kService);
    }
    ~ScriptedServer() override { client.bus().unregisterService(kService); }
    bool ok = false;
    BusClient client;

public Q_SLOTS:
    // Each row's server offers its own capabilities, which decide whether inline replies count.
    QStringList GetCapabilities() { return m_caps; }
    uint Notify(const QString&, uint, const QString&, const QString&, const QString&, const QStringList&,
                const QVariantMap&, int)
    {
        // Ids count up from 41, since m_lastId starts at 40.
        return ++m_lastId;
    }

private:
    QStringList m_caps;
    uint m_lastId = 40;
};

TEST_F(DesktopNotificationsTest, OnlyIdsTheServerGaveAndActionsThatWereOfferedCount)
{
    struct Row {
        const char* name;
        QStringList capabilities;
        QString member;
        // false sends id + 100, for example 141 when Notify answered 41, which the server never
        // gave.
        bool knownId;
        QString action;  // or the reply's text
        std::optional<QString> expectedKey;
    };
    const Row rows[] = {
        {"a click",
         {QStringLiteral("actions")},
         QStringLiteral("ActionInvoked"),
         true,
         QStringLiteral("default"),
         QStringLiteral("default")},
        {"an action never offered",
         {QStringLiteral("actions")},
         QStringLiteral("ActionInvoked"),
         true,
         QStringLiteral("transfer-approve"),
         std::nullopt},
        {"an id Notify never answered",
         {QStringLiteral("actions")},
         QStringLiteral("ActionInvoked"),
         false,
         QStringLiteral("default"),
         std::nullopt},
        {"a reply where none was offered",
         {QStringLiteral("actions")},
         QStringLiteral("NotificationReplied"),
         true,
         QStringLiteral("text"),
         std::nullopt},
        {"a reply where one was offered",
         {QStringLiteral("actions"), QStringLiteral("inline-reply")},
         QStringLiteral("NotificationReplied"),
         true,
         QStringLiteral("text"),
         QStringLiteral("inline-reply")},
        {"inline-reply as a plain action",
         {QStringLiteral("actions"), QStringLiteral("inline-reply")},
         QStringLiteral("ActionInvoked"),
         true,
         QStringLiteral("inline-reply"),
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        activations.clear();
        // A new server each time: the client forgets what the one before offered.
        ScriptedServer server(row.capabilities);
        ASSERT_TRUE(server.ok);
        ASSERT_TRUE(spinUntil(serverOnBus, 5000));
        const uint id = run(notifications.show({}));
        // The server's own connection sends the signal, so it comes from the real name owner and
        // only the id and the action are judged.
        server.client.signal(row.member, {row.knownId ? id : id + 100, row.action});
        if (row.expectedKey) {
            ASSERT_TRUE(spinUntil([this] { return !activations.empty(); }, 5000));
            EXPECT_EQ(activations[0].actionKey, *row.expectedKey);
            EXPECT_EQ(activations[0].id, id);
        } else {
            // For rows that must deliver nothing, the event loop runs 500 ms before checking that
            // nothing arrived.
            spinUntil([] { return false; }, 500);
            EXPECT_TRUE(activations.empty());
        }
    }
}

}  // namespace

#include "test_desktop_notifications.moc"
