// INIT_STREAM, DISPOSE_STREAM, DECRYPT_SEGMENT and FETCH_DECRYPTED_SEGMENT.
#include "bridge/stream_actions.h"
#include "bridge_fixture.h"
#include "fixtures/http_fixture_server.h"
#include "support/test_core.h"
#include "unit/server/openssl_cli.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

using namespace appshell;
using namespace appshell::test;
using appshell::test::HttpFixtureServer;
using A = BridgeActionFromSdk;

namespace {

// The fixed key and IV given to every session in these tests; the hex forms are what INIT_STREAM
// takes.
const QByteArray kKey = QByteArray::fromHex("2b7e151628aed2a6abf7158809cf4f3c");
const QByteArray kIv = QByteArray::fromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
const std::string kKeyHex = kKey.toHex().toStdString();
const std::string kIvHex = kIv.toHex().toStdString();

// Builds the counter block for segment n: the IV's first 8 bytes followed by n as a big-endian
// 64-bit number, so n = 300 ends in the bytes 00 00 00 00 00 00 01 2c.
QByteArray segmentCounter(quint64 n)
{
    QByteArray block = kIv.left(8);
    for (int shift = 56; shift >= 0; shift -= 8)
        block.append(char((n >> shift) & 0xff));
    return block;
}

// Decodes a call map holding only action and payload.
BridgeMessage message(const char* action, Json payload)
{
    return BridgeMessage::fromJson(Json {{"action", action}, {"payload", std::move(payload)}});
}

// Replies carry their bytes as base64 in data; this decodes them for comparison.
QByteArray dataOf(const Json& reply)
{
    return QByteArray::fromBase64(QByteArray::fromStdString(reply.at("data").get<std::string>()));
}

class StreamActionsTest : public ::testing::Test {
protected:
    // m_root is declared before m_storage, so the folder exists when the store is built on its
    // path; the doubles then hand that store to every handler.
    StreamActionsTest() : m_storage(m_root.path(), m_crypto)
    {
        m_crypto.init();
        m_storage.init();
        m_doubles.storage = &m_storage;
    }

    // Runs a handler as the dispatcher would, on the test's store and sessions.
    Json act(ActionHandler handler, BridgeActionFromSdk action, const BridgeMessage& m)
    {
        // Five-second connect and receive timeouts bound the fetches made against the fixture
        // servers.
        HandlerContext context(m_bridge, m_doubles.services(),
                               {.connect = std::chrono::seconds(5), .receive = std::chrono::seconds(5)});
        return run(handler(context, callOf(action, m)));
    }
    Json initStream(const BridgeMessage& m) { return act(&stream_actions::initStream, A::initStream, m); }
    Json disposeStream(const BridgeMessage& m) { return act(&stream_actions::disposeStream, A::disposeStream, m); }
    Json decryptSegment(const BridgeMessage& m) { return act(&stream_actions::decryptSegment, A::decryptSegment, m); }
    // Remote segments come through the context's HTTP client.
    Json fetchSegment(const BridgeMessage& m)
    {
        return act(&stream_actions::fetchDecryptedSegment, A::fetchDecryptedSegment, m);
    }

    // Opens a session with the fixed key and IV and returns its id, for tests that only need a
    // live session.
    std::string openSession()
    {
        const Json reply =
            initStream(message("INIT_STREAM", {{"assetId", "a1"}, {"keyHex", kKeyHex}, {"ivHex", kIvHex}}));
        return reply.at("streamId").get<std::string>();
    }

    // Writes under the store root, creating parent folders first; a failed ASSERT returns from
    // this helper only, not from the test.
    void writeFile(const QString& relativePath, const QByteArray& data)
    {
        const QString path = m_root.filePath(relativePath);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(data);
    }

    QTemporaryDir m_root;
    CryptoService m_crypto {QStringLiteral("stream-action-tests")};
    LocalStorageService m_storage;
    HandlerDoubles m_doubles;
    // A reference into the doubles, so tests can inspect the sessions the handlers create or drop.
    StreamSessions& m_sessions = m_doubles.sessions;
    AppBridge m_bridge {AppBridge::ScriptRunner {}, AppBridge::Callbacks {}};
    // Longer than one 16-byte block, so each decryption uses more than one counter value.
    QByteArray m_plain = QByteArray("segment payload that spans more than one AES block of sixteen bytes");
};

}  // namespace

TEST_F(StreamActionsTest, InitAndDispose)
{
    LogCapture log;
    const Json reply =
        initStream(message("INIT_STREAM", {{"assetId", "movie-7"}, {"keyHex", kKeyHex}, {"ivHex", kIvHex}}));
    EXPECT_EQ(reply.at("success"), true);
    const std::string streamId = reply.at("streamId").get<std::string>();
    // The id is the assetId, an underscore, then 32 lowercase hex characters.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^movie-7_[0-9a-f]{32}$")).match(toQString(streamId)).hasMatch())
        << streamId;
    EXPECT_EQ(reply.at("keyHex"), kKeyHex);
    EXPECT_EQ(reply.at("ivHex"), kIvHex);
    EXPECT_TRUE(m_sessions.hasSession(toQString(streamId)));

    // All three fields are required; a missing ivHex and an empty payload give the same reply.
    const Json missing = {{"success", false}, {"error", "Missing assetId, keyHex, or ivHex"}};
    EXPECT_EQ(initStream(message("INIT_STREAM", {{"assetId", "x"}, {"keyHex", kKeyHex}})), missing);
    EXPECT_EQ(initStream(message("INIT_STREAM", Json::object())), missing);

    // Bad hex: no session, an error reply and a log line that does not hold the key.
    const std::string oddKey = kKeyHex + "a";
    const Json bad = initStream(message("INIT_STREAM", {{"assetId", "bad"}, {"keyHex", oddKey}, {"ivHex", kIvHex}}));
    EXPECT_EQ(bad.at("success"), false);
    EXPECT_FALSE(bad.at("error").get<std::string>().empty());
    // Exactly one log line is expected: the INIT_STREAM error.
    ASSERT_EQ(log.bodies().size(), 1);
    EXPECT_TRUE(log.bodies()[0].startsWith(QStringLiteral("Bridge [ERR] INIT_STREAM: ")));
    // Every line is searched for the key's first 12 hex digits, in any case.
    for (const QString& line : log.lines())
        EXPECT_FALSE(line.contains(QString::fromStdString(kKeyHex).left(12), Qt::CaseInsensitive))
            << line.toStdString();

    EXPECT_EQ(disposeStream(message("DISPOSE_STREAM", {{"streamId", streamId}})), Json({{"success", true}}));
    EXPECT_FALSE(m_sessions.hasSession(toQString(streamId)));
    // Disposing an unknown id still reports success; only a missing streamId fails.
    EXPECT_EQ(disposeStream(message("DISPOSE_STREAM", {{"streamId", "never_1"}})), Json({{"success", true}}));
    EXPECT_EQ(disposeStream(message("DISPOSE_STREAM", Json::object())),
              Json({{"success", false}, {"error", "Missing streamId"}}));
}

TEST_F(StreamActionsTest, DecryptSegment)
{
    const std::string streamId = openSession();
    struct Row {
        Json segmentIndex;  // null: absent
        QByteArray counter;
    };
    // Each row pairs a segmentIndex with the counter block the data was encrypted with: a valid
    // index n uses segmentCounter(n), anything else the session IV as it is.
    const Row rows[] = {
        {nullptr, kIv},
        {0, segmentCounter(0)},
        {1, segmentCounter(1)},
        {300, segmentCounter(300)},
        // Not a non-negative integer: the session IV unchanged.
        {-1, kIv},
        {3.5, kIv},
        {"2", kIv},
    };
    for (const Row& row : rows) {
        Json payload = {{"streamId", streamId},
                        {"encryptedData", opensslCtrEncrypt(m_plain, kKey, row.counter).toBase64().toStdString()}};
        // A null index means the field is left out of the payload.
        if (!row.segmentIndex.is_null())
            payload["segmentIndex"] = row.segmentIndex;
        const Json reply = decryptSegment(message("DECRYPT_SEGMENT", payload));
        ASSERT_EQ(reply.at("success"), true) << row.segmentIndex.dump();
        EXPECT_EQ(dataOf(reply), m_plain) << row.segmentIndex.dump();
    }

    // Empty ciphertext decrypts to empty data and succeeds.
    EXPECT_EQ(decryptSegment(message("DECRYPT_SEGMENT", {{"streamId", streamId}, {"encryptedData", ""}})),
              Json({{"success", true}, {"data", ""}}));
    EXPECT_EQ(decryptSegment(message("DECRYPT_SEGMENT", {{"streamId", streamId}})),
              Json({{"success", false}, {"error", "Missing streamId or encryptedData"}}));
    EXPECT_EQ(decryptSegment(message("DECRYPT_SEGMENT", {{"streamId", "gone_1"}, {"encryptedData", "AAAA"}})),
              Json({{"success", false}, {"error", "Stream session not found: gone_1"}}));

    LogCapture log;
    // a*b is not base64, so decoding fails and the error is logged once under DECRYPT_SEGMENT.
    const Json badBase64 =
        decryptSegment(message("DECRYPT_SEGMENT", {{"streamId", streamId}, {"encryptedData", "a*b"}}));
    EXPECT_EQ(badBase64.at("success"), false);
    EXPECT_EQ(log.bodies(), QStringList {QStringLiteral("Bridge [ERR] DECRYPT_SEGMENT: ")
                                         + toQString(badBase64.at("error").get<std::string>())});

    // A key of the wrong length fails at the first decryption.
    const Json shortKey = initStream(message("INIT_STREAM", {{"assetId", "s"}, {"keyHex", "0011"}, {"ivHex", kIvHex}}));
    // INIT_STREAM accepted the 2-byte key; the failure only shows when DECRYPT_SEGMENT uses it.
    const Json failed =
        decryptSegment(message("DECRYPT_SEGMENT", {{"streamId", shortKey.at("streamId")}, {"encryptedData", "AAAA"}}));
    EXPECT_EQ(failed.at("success"), false);
}

TEST_F(StreamActionsTest, FetchLocalSegmentsFromDisk)
{
    const std::string streamId = openSession();
    // A file under downloaded-files whose name ends in ___12 is encrypted with counter 12, because
    // the file name picks the counter.
    writeFile(QStringLiteral("downloaded-files/p1/seg___12.ts"), opensslCtrEncrypt(m_plain, kKey, segmentCounter(12)));
    // A file outside downloaded-files, encrypted with the bare IV, since its name carries no
    // segment number.
    writeFile(QStringLiteral("elsewhere/plain segment.bin"), opensslCtrEncrypt(m_plain, kKey, kIv));
    // Percent-encodes the absolute path, keeping its slashes, for the __custom URL form; the space
    // becomes %20.
    const QString custom =
        QString::fromUtf8(QUrl::toPercentEncoding(m_root.filePath(QStringLiteral("elsewhere/plain segment.bin")), "/"));

    // Local files are read from disk: a server that would answer the same URL is never asked.
    HttpFixtureServer local;
    // The fixture serves other text on the same route, so a reply taken from it would fail the
    // comparison.
    local.on("/downloaded-files/p1/seg___12.ts", FixtureResponse::text("not from disk", "video/mp2t"));
    // As the server hands its URLs out: below the run's secret segment.
    const std::string secret = toStd(m_doubles.files.pathSecret());
    // URL shapes that all map to the local file: with the secret segment, without it, with a
    // doubled slash and a query on another port, a __custom absolute path, and the fixture's own
    // address.
    const std::vector<std::string> urls = {
        "https://localhost:4431/" + secret + "/downloaded-files/p1/seg___12.ts",
        "https://localhost:4431/downloaded-files/p1/seg___12.ts",
        "http://127.0.0.1:9/downloaded-files//p1/seg___12.ts?token=1", "https://localhost:1/__custom" + toStd(custom),
        toStd(local.url(QStringLiteral("/downloaded-files/p1/seg___12.ts")).toString())};
    ASSERT_TRUE(urls.back().starts_with("http://127.0.0.1:")) << urls.back();
    for (const std::string& url : urls) {
        const Json reply = fetchSegment(message("FETCH_DECRYPTED_SEGMENT", {{"streamId", streamId}, {"url", url}}));
        ASSERT_EQ(reply.at("success"), true) << url << " " << reply.dump();
        EXPECT_EQ(dataOf(reply), m_plain) << url;
    }
    // Zero hits shows that even the loopback URL was read from disk.
    EXPECT_EQ(local.hits("/downloaded-files/p1/seg___12.ts"), 0);

    LogCapture log;
    const std::string missingUrl = "https://localhost:4431/downloaded-files/p1/none___1.ts";
    const Json missing =
        fetchSegment(message("FETCH_DECRYPTED_SEGMENT", {{"streamId", streamId}, {"url", missingUrl}}));
    // A missing local file is not fetched from the network; the reply and the single log line both
    // carry the URL.
    EXPECT_EQ(missing, Json({{"success", false}, {"error", "Local file not found: " + missingUrl}}));
    EXPECT_EQ(log.bodies(), QStringList {QStringLiteral("Bridge [ERR] FETCH_DECRYPTED_SEGMENT: Local file not found: ")
                                         + toQString(missingUrl)});

    EXPECT_EQ(fetchSegment(message("FETCH_DECRYPTED_SEGMENT", {{"streamId", streamId}})),
              Json({{"success", false}, {"error", "Missing streamId or url"}}));
    // The session error comes back even though the file exists.
    disposeStream(message("DISPOSE_STREAM", {{"streamId", streamId}}));
    EXPECT_EQ(
        fetchSegment(message("FETCH_DECRYPTED_SEGMENT",
                             {{"streamId", streamId}, {"url", "https://localhost:1/downloaded-files/p1/seg___12.ts"}})),
        Json({{"success", false}, {"error", "Stream session not found: " + streamId}}));
}

TEST_F(StreamActionsTest, FetchRemoteSegmentsThroughTheClient)
{
    const std::string streamId = openSession();
    HttpFixtureServer cdn;
    // Encrypted with counter 5, matching the ___5 in the route's name.
    cdn.on("/v/seg___5.ts", FixtureResponse::text(opensslCtrEncrypt(m_plain, kKey, segmentCounter(5)), "video/mp2t"));
    cdn.on("/v/empty.ts", FixtureResponse::text("", "video/mp2t"));
    cdn.on("/sdk/empty___1.ts", FixtureResponse::text("", "video/mp2t"));
    // Returns 404 with a body, so the reported error must carry the status.
    cdn.on("/v/gone.ts", FixtureResponse::text("gone", "text/plain", 404));
    // "127.1" is 127.0.0.1 written short: the fixture answers, yet for the action these URLs
    // are remote, as a CDN's would be.
    auto remote = [&cdn](const char* path) {
        return cdn.url(QString::fromLatin1(path))
            .toString()
            .replace(QStringLiteral("//127.0.0.1:"), QStringLiteral("//127.1:"));
    };
    auto fetchUrl = [&](const QString& url) {
        return fetchSegment(message("FETCH_DECRYPTED_SEGMENT", {{"streamId", streamId}, {"url", toStd(url)}}));
    };

    // The URL names the segment: its number picks the counter block, the query does not matter.
    const Json reply = fetchUrl(remote("/v/seg___5.ts") + QStringLiteral("?sig=abc"));
    ASSERT_EQ(reply.at("success"), true) << reply.dump();
    EXPECT_EQ(dataOf(reply), m_plain);

    // For a remote URL an empty body is an error.
    EXPECT_EQ(fetchUrl(remote("/v/empty.ts")), Json({{"success", false}, {"error", "Empty response from CDN"}}));
    const Json missing = fetchUrl(remote("/v/gone.ts"));
    EXPECT_EQ(missing.at("success"), false);
    EXPECT_TRUE(QString::fromStdString(missing.at("error").get<std::string>()).contains(QStringLiteral("404")))
        << missing.dump();

    // Written out, 127.0.0.1 is the local server: outside its file routes a URL is fetched all
    // the same, and an empty body is no error there.
    const QString local = cdn.url(QStringLiteral("/sdk/empty___1.ts")).toString();
    ASSERT_TRUE(local.startsWith(QStringLiteral("http://127.0.0.1"))) << local.toStdString();
    EXPECT_EQ(fetchUrl(local), Json({{"success", true}, {"data", ""}}));
}

TEST(StreamActionRows, DispatcherRoutesTheFourActions)
{
    // On the services a composition root wires: its stream sessions.
    QTemporaryDir data;
    TestCore root(data.path());
    // The script runner is a coroutine that finishes at once.
    AppBridge bridge([](QString) -> QCoro::Task<> { co_return; }, {});
    HandlerContext context(bridge, root.handlerServices());
    // Each call goes through dispatch, with action and payload in a one-element array.
    const Json init = run(dispatch(
        context, Json::array({Json {{"action", "INIT_STREAM"},
                                    {"payload", {{"assetId", "d"}, {"keyHex", kKeyHex}, {"ivHex", kIvHex}}}}})));
    ASSERT_EQ(init.at("success"), true) << init.dump();
    const Json streamId = init.at("streamId");
    // Encrypted with the bare IV, since no segmentIndex is sent.
    const QByteArray encrypted = opensslCtrEncrypt("hello", kKey, kIv);
    const Json decrypted = run(dispatch(
        context, Json::array({Json {
                     {"action", "DECRYPT_SEGMENT"},
                     {"payload", {{"streamId", streamId}, {"encryptedData", encrypted.toBase64().toStdString()}}}}})));
    EXPECT_EQ(dataOf(decrypted), "hello");
    const Json missing = run(dispatch(
        context, Json::array({Json {{"action", "FETCH_DECRYPTED_SEGMENT"}, {"payload", {{"streamId", streamId}}}}})));
    EXPECT_EQ(missing, Json({{"success", false}, {"error", "Missing streamId or url"}}));

    // A remote segment comes through the bridge's HTTP client ("127.1" keeps the URL remote).
    HttpFixtureServer cdn;
    // Counter 2 matches the route's ___2 name.
    cdn.on("/seg___2.ts",
           FixtureResponse::text(opensslCtrEncrypt("segment two", kKey, segmentCounter(2)), "video/mp2t"));
    const std::string url = cdn.url(QStringLiteral("/seg___2.ts"))
                                .toString()
                                .replace(QStringLiteral("//127.0.0.1:"), QStringLiteral("//127.1:"))
                                .toStdString();
    const Json fetched =
        run(dispatch(context, Json::array({Json {{"action", "FETCH_DECRYPTED_SEGMENT"},
                                                 {"payload", {{"streamId", streamId}, {"url", url}}}}})));
    ASSERT_EQ(fetched.at("success"), true) << fetched.dump();
    EXPECT_EQ(dataOf(fetched), "segment two");
    EXPECT_EQ(run(dispatch(context,
                           Json::array({Json {{"action", "DISPOSE_STREAM"}, {"payload", {{"streamId", streamId}}}}}))),
              Json({{"success", true}}));
    // Disposal through the dispatcher removes the session from the core's own stream sessions.
    EXPECT_FALSE(root.core.streams().hasSession(toQString(streamId.get<std::string>())));
}
