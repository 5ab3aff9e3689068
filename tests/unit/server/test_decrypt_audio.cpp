// "/decrypt-audio" against files encrypted by openssl's command line tool, and audio sniffing.
#include "unit/server/file_server_fixture.h"
#include "unit/server/openssl_cli.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QRegularExpression>

using namespace appshell;
using namespace appshell::test;

namespace {

// The openssl encryption and the stream sessions use the same key and IV, so the server's output
// can only match m_plain if its decryption matches openssl's CTR stream.
const QByteArray kKey = QByteArray::fromHex("8f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0");
const QByteArray kIv = QByteArray::fromHex("0102030405060708f0f1f2f3f4f5f6f7");

// Each test starts with song.enc, an openssl-encrypted file whose plaintext begins with "ID3", and
// a stream session registered with the same key and IV.
class DecryptAudioTest : public FileServerFixture {
protected:
    void SetUp() override
    {
        FileServerFixture::SetUp();
        // 3 + 204805 = 204808 bytes, not a multiple of 16, so the last AES block is partial.
        // fillRange writes 204805 / 4 = 51201 seeded words after "ID3", leaving the final byte
        // zero.
        m_plain = "ID3" + QByteArray(200 * 1024 + 5, '\0');
        QRandomGenerator(11).fillRange(reinterpret_cast<quint32*>(m_plain.data() + 3), (m_plain.size() - 3) / 4);
        writeFile(QStringLiteral("downloaded-files/p1/song.enc"), opensslCtrEncrypt(m_plain, kKey, kIv));
        m_sid = m_sessions.initStream(QStringLiteral("song"), QString::fromLatin1(kKey.toHex()),
                                      QString::fromLatin1(kIv.toHex()));
        // The file path is sent percent-encoded as p1%2Fsong.enc; other tests send p1/song.enc
        // unescaped, and both resolve below downloaded-files.
        m_target = "/decrypt-audio?sid=" + m_sid.toUtf8() + "&p=p1%2Fsong.enc";
    }

    QByteArray m_plain;
    QString m_sid;
    QByteArray m_target;
};

}  // namespace

TEST_F(DecryptAudioTest, WholeStreamAndRanges)
{
    const qint64 size = m_plain.size();
    const QByteArray sizeText = QByteArray::number(size);
    struct Row {
        QByteArray range;
        int status;
        qint64 first;
        qint64 length;
    };
    // On this route a multi-range header and a non-bytes unit are ignored and answered 200 with
    // the whole stream, and an unparsable range such as bytes=abc- gets 416. A start equal to the
    // size is also 416.
    const Row rows[] = {
        {"", 200, 0, size},
        {"bytes=0-", 206, 0, size},
        // From the block boundary at byte 0, 5 bytes dropped, 16 sent.
        {"bytes=5-20", 206, 5, 16},
        {"bytes=16-31", 206, 16, 16},
        {"bytes=100001-", 206, 100001, size - 100001},
        {"bytes=-7", 206, size - 7, 7},
        {"bytes=10-99999999", 206, 10, size - 10},
        {"bytes=0-1,5-9", 200, 0, size},
        {"bytes=abc-", 416, 0, 0},
        {"bytes=" + sizeText + "-", 416, 0, 0},
        {"items=1-2", 200, 0, size},
    };
    // One connection serves every row, so each response must leave the connection in a state where
    // the next request can follow.
    auto client = connect();
    for (const Row& row : rows) {
        const QByteArray header = row.range.isEmpty() ? QByteArray() : "range: " + row.range + "\r\n";
        const std::optional<RawResponse> response = client->request("GET", m_target, header);
        ASSERT_TRUE(response) << row.range.constData();
        EXPECT_EQ(response->status, row.status) << row.range.constData();
        EXPECT_EQ(response->header("accept-ranges").value_or("?"), "bytes");
        EXPECT_EQ(response->header("content-type").value_or("?"), "audio/mpeg");
        if (row.status == 416) {
            EXPECT_EQ(response->header("content-range").value_or("?"), "bytes */" + sizeText);
            EXPECT_TRUE(response->body.isEmpty());
            continue;
        }
        EXPECT_EQ(response->header("content-length").value_or("?"), QByteArray::number(row.length))
            << row.range.constData();
        if (row.status == 206) {
            EXPECT_EQ(response->header("content-range").value_or("?"),
                      "bytes " + QByteArray::number(row.first) + '-' + QByteArray::number(row.first + row.length - 1)
                          + '/' + sizeText);
        }
        // Matching m_plain at row.first shows that decryption starting mid-block, as at byte 5,
        // lines up with openssl's counter.
        EXPECT_TRUE(response->body == m_plain.mid(row.first, row.length)) << row.range.constData();
    }

    // Random seeks, as a media element makes them.
    QRandomGenerator random(3);
    for (int i = 0; i < 30; ++i) {
        // first is in [0, size) and last is capped at size - 1: first 204800 with an offset of
        // 60000 gives last 204807, a 8-byte range.
        const qint64 first = random.bounded(size);
        const qint64 last = std::min(size - 1, first + random.bounded(70000));
        const std::optional<RawResponse> response = client->request(
            "GET", m_target, "range: bytes=" + QByteArray::number(first) + '-' + QByteArray::number(last) + "\r\n");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 206);
        EXPECT_TRUE(response->body == m_plain.mid(first, last - first + 1)) << first << "-" << last;
    }

    // After 41 requests on the same connection, a HEAD range still reports 16 bytes and leaves the
    // connection open.
    const std::optional<RawResponse> head = client->request("HEAD", m_target, "range: bytes=5-20\r\n");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 206);
    EXPECT_EQ(head->header("content-length").value_or("?"), "16");
    EXPECT_TRUE(client->isConnected());
}

TEST_F(DecryptAudioTest, RefusedRequests)
{
    struct Row {
        QByteArray target;
        int status;
        QByteArray body;
    };
    const QByteArray sid = m_sid.toUtf8();
    const Row rows[] = {
        {"/decrypt-audio", 400, "Missing sid or p"},
        {"/decrypt-audio?sid=" + sid, 400, "Missing sid or p"},
        {"/decrypt-audio?sid=" + sid + "&p=", 400, "Missing sid or p"},
        {"/decrypt-audio?sid=&p=p1/song.enc", 400, "Missing sid or p"},
        {"/decrypt-audio?sid=nobody_1&p=p1/song.enc", 403, "No decryption session"},
        {"/decrypt-audio?sid=" + sid + "&p=p1/other.enc", 404, "Encrypted file not found"},
        {"/decrypt-audio?sid=" + sid + "&p=../../x", 500, "Internal Server Error"},
    };
    // Each row goes over a fresh connection through get; error answers, like the others, carry no
    // CORS grant.
    for (const Row& row : rows) {
        const std::optional<RawResponse> response = get(row.target);
        ASSERT_TRUE(response) << row.target.constData();
        EXPECT_EQ(response->status, row.status) << row.target.constData();
        EXPECT_EQ(response->body, row.body) << row.target.constData();
        EXPECT_FALSE(response->hasHeader("access-control-allow-origin")) << row.target.constData();
    }
}

TEST_F(DecryptAudioTest, DisposingTheSessionDoesNotStopARunningResponse)
{
    // 24 MiB of seeded random data, large enough that the response is still being streamed when
    // the session is disposed.
    QByteArray plain(24 * 1024 * 1024, '\0');
    QRandomGenerator(5).fillRange(reinterpret_cast<quint32*>(plain.data()), plain.size() / 4);
    writeFile(QStringLiteral("downloaded-files/p1/long.enc"), opensslCtrEncrypt(plain, kKey, kIv));
    auto client = connect();
    client->pauseReading(true);
    client->sendRequest("GET", "/decrypt-audio?sid=" + m_sid.toUtf8() + "&p=p1/long.enc");
    // Gives the server 300 ms to begin the response while the client is paused, before the session
    // is disposed.
    spinUntil([] { return false; }, 300);
    m_sessions.disposeStream(m_sid);
    client->pauseReading(false);
    // The whole 24 MiB must still arrive decrypted, so the running response keeps the key it
    // started with.
    const std::optional<RawResponse> response = client->readResponse(false, 15000);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(response->body == plain);
    // New requests see that the session is gone.
    EXPECT_EQ(client->request("GET", m_target)->status, 403);
}

TEST_F(DecryptAudioTest, StreamIdsCannotBeGuessedFromTheAssetAndTheTime)
{
    // An id made of the asset id and the time in milliseconds fell to a guesser with a clock in
    // seconds; each id now carries 128 random bits after the asset id.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^song_[0-9a-f]{32}$")).match(m_sid).hasMatch())
        << m_sid.toStdString();
    // Tries every millisecond from 1.5 s before now to 0.5 s after, 2001 ids on one connection;
    // any answer other than 403 counts as a hit.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    auto client = connect();
    int hits = 0;
    for (qint64 ms = now - 1500; ms <= now + 500; ++ms) {
        const std::optional<RawResponse> response =
            client->request("GET", "/decrypt-audio?sid=song_" + QByteArray::number(ms) + "&p=p1%2Fsong.enc");
        ASSERT_TRUE(response) << ms;
        hits += response->status != 403;
    }
    EXPECT_EQ(hits, 0);
    // The real id still works after 2001 refused ids on the same connection.
    EXPECT_EQ(client->request("GET", m_target)->status, 200);
}

// Calls sniffAudioType directly, without a server: each row encrypts a plaintext start padded to
// row.size and checks the type found for it.
TEST(SniffAudioType, ByDecryptedMagic)
{
    QTemporaryDir dir;
    StreamSessions sessions;
    const QString sid =
        sessions.initStream(QStringLiteral("a"), QString::fromLatin1(kKey.toHex()), QString::fromLatin1(kIv.toHex()));
    struct Row {
        QByteArray plainStart;
        qsizetype size;
        const char* type;
    };
    // The first row is built with an explicit length of 12 because its string contains NUL bytes.
    // Leading bytes that match no row's type fall back to audio/mp4, as does a file of 11 bytes or
    // fewer.
    const Row rows[] = {
        {QByteArray("\0\0\0\x20"
                    "ftypM4A ",
                    12),
         40, "audio/mp4"},
        {"ID3", 40, "audio/mpeg"},
        {"\xff\xfb\x90", 40, "audio/mpeg"},
        {"\xff\xe0", 40, "audio/mpeg"},
        {"\xff\xd0", 40, "audio/mp4"},
        {"OggS", 40, "audio/ogg"},
        {"RIFF", 40, "audio/wav"},
        {"fLaC", 40, "audio/mp4"},
        {"ID3", 12, "audio/mpeg"},
        // 11 bytes or fewer are not decrypted for sniffing.
        {"ID3", 11, "audio/mp4"},
    };
    int n = 0;
    for (const Row& row : rows) {
        // Pads with 'z' up to row.size, so for instance "ID3" with size 12 gives 3 bytes of magic
        // and 9 of padding.
        QByteArray plain = row.plainStart + QByteArray(row.size - row.plainStart.size(), 'z');
        const QString path = dir.filePath(QString::number(n++));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(opensslCtrEncrypt(plain, kKey, kIv));
        file.close();
        EXPECT_EQ(FileServer::sniffAudioType(path, sessions, sid), QByteArray(row.type))
            << row.plainStart.toHex().constData();
        // With an unknown session id the result is always audio/mp4, whatever the file holds.
        EXPECT_EQ(FileServer::sniffAudioType(path, sessions, QStringLiteral("none")), QByteArray("audio/mp4"));
    }
    // A file that does not exist also gets the audio/mp4 default rather than an error.
    EXPECT_EQ(FileServer::sniffAudioType(dir.filePath(QStringLiteral("missing")), sessions, sid),
              QByteArray("audio/mp4"));
}
