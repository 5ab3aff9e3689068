// AES-CTR, counters, segment numbers and the session table, checked against openssl's CLI.
#include "common/errors.h"
#include "server/stream_sessions.h"
#include "unit/server/openssl_cli.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace appshell;
using appshell::test::opensslCtrEncrypt;

namespace {

QByteArray randomBytes(qsizetype size)
{
    QByteArray out(size, '\0');
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(out.data()), size / 4);
    return out;
}

const QByteArray kKey = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
// Bytes 8..15 are all 0xff, so the second block carries through the whole 128-bit counter.
const QByteArray kIv = QByteArray::fromHex("a0a1a2a3a4a5a6a7ffffffffffffffff");

}  // namespace

TEST(CtrCipher, MatchesOpensslForEveryKeySizeAndCarriesAcross128Bits)
{
    const QByteArray plain = randomBytes(4096 + 7 * 4);
    for (int keySize : {16, 24, 32}) {
        const QByteArray key = kKey.left(keySize);
        const QByteArray encrypted = opensslCtrEncrypt(plain, key, kIv);
        CtrCipher cipher(key, kIv);
        // Odd chunk sizes: the keystream continues across calls.
        QByteArray decrypted = encrypted;
        qsizetype done = 0;
        for (qsizetype step : {1, 15, 17, 100, 5000}) {
            const qsizetype n = std::min(step, decrypted.size() - done);
            cipher.apply(decrypted.data() + done, n);
            done += n;
        }
        EXPECT_EQ(decrypted, plain) << keySize;
    }
}

TEST(CtrCipher, RejectsBadKeyAndIvLengths)
{
    EXPECT_THROW(CtrCipher(QByteArray(15, 'k'), kIv), FormatError);
    EXPECT_THROW(CtrCipher(kKey, QByteArray(17, 'i')), FormatError);
    EXPECT_NO_THROW(CtrCipher(kKey, QByteArray()));
}

TEST(StreamSessions, CounterAtOffsetAddsBlocksToTheLowHalfOnly)
{
    EXPECT_EQ(counterAt(kIv, 0), kIv);
    EXPECT_EQ(counterAt(kIv, 15), kIv);
    // The carry out of byte 8 is dropped: the high half stays as it was.
    EXPECT_EQ(counterAt(kIv, 16).toHex(), "a0a1a2a3a4a5a6a70000000000000000");
    EXPECT_EQ(counterAt(QByteArray::fromHex("00000000000000000000000000000001"), 16 * 0x1ff).toHex(),
              "00000000000000000000000000000200");
}

TEST(StreamSessions, CipherAtOffsetContinuesTheStream)
{
    StreamSessions sessions;
    // The IV's low half is far from overflow here, so both views of the stream agree.
    const QString id = sessions.initStream(QStringLiteral("a"), QString::fromLatin1(kKey.toHex()),
                                           QStringLiteral("0f0e0d0c0b0a09080706050403020100"));
    const QByteArray zeros(96, '\0');
    const QByteArray fromStart = sessions.cipherAt(id, 0)->apply(zeros);
    EXPECT_EQ(sessions.cipherAt(id, 32)->apply(zeros.left(64)), fromStart.mid(32));
    // Offsets inside a block start at that block.
    EXPECT_EQ(sessions.cipherAt(id, 40)->apply(zeros.left(64)), fromStart.mid(32));
    EXPECT_EQ(sessions.cipherAt(QStringLiteral("other"), 0), nullptr);
}

TEST(StreamSessions, SegmentNumbers)
{
    struct Case {
        const char* name;
        std::optional<quint64> number;
    };
    const Case cases[] = {
        {"___12.ts", 12},
        {"seg___0.ts", 0},
        {"https://cdn.example/v/seg___12.ts?sig=abc", 12},
        {"https://cdn.example/v/seg___7.m4s", 7},
        {"seg___12.ts/other", std::nullopt},
        {"seg__12.ts", std::nullopt},
        {"seg___12ts", std::nullopt},
        {"seg___12.ts\n", std::nullopt},
        {"a___1.ts_b___2.ts", 2},
        {"seg___9223372036854775807.ts", 9223372036854775807ull},
        {"seg___9223372036854775808.ts", std::nullopt},
        {"plain.ts", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(segmentNumber(QString::fromLatin1(c.name)), c.number) << c.name;
    EXPECT_EQ(segmentIv(QStringLiteral("s___258.ts"), kIv).toHex(), "a0a1a2a3a4a5a6a70000000000000102");
    EXPECT_EQ(segmentIv(QStringLiteral("plain.ts"), kIv), kIv);
    EXPECT_THROW(segmentIv(QStringLiteral("s___1.ts"), QByteArray(7, 'x')), FormatError);
}

TEST(StreamSessions, HexToBytes)
{
    EXPECT_EQ(hexToBytes(QString()), QByteArray());
    EXPECT_EQ(hexToBytes(QStringLiteral("0aFFc3")), QByteArray::fromHex("0affc3"));
    for (const char* bad : {"abc", "zz", "0g", " 0", "+1", "\xc3\xa9\xc3\xa9"})
        EXPECT_THROW(hexToBytes(QString::fromUtf8(bad)), FormatError) << bad;
    // Keys arrive as hex, and the error text is logged: it must never quote the text.
    for (const char* keyLike : {"00112233445566778899aabbccddeef", "00112233445566778899aabbccddeefg"}) {
        try {
            hexToBytes(QString::fromLatin1(keyLike));
            ADD_FAILURE() << "accepted " << keyLike;
        } catch (const FormatError& error) {
            EXPECT_FALSE(QString::fromUtf8(error.what()).contains(QStringLiteral("0011223344"))) << error.what();
        }
    }
}

TEST(StreamSessions, DecryptSegmentUsesTheSegmentCounter)
{
    StreamSessions sessions;
    const QString id = sessions.initStream(QStringLiteral("asset-1"), QString::fromLatin1(kKey.toHex()),
                                           QString::fromLatin1(kIv.toHex()));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^asset-1_[0-9a-f]{32}$")).match(id).hasMatch()) << id.toStdString();
    const QByteArray plain = randomBytes(1000);

    const QByteArray withIv = opensslCtrEncrypt(plain, kKey, kIv);
    EXPECT_EQ(sessions.decryptSegment(id, withIv, std::nullopt), plain);
    EXPECT_EQ(sessions.decryptSegment(id, withIv, QStringLiteral("no-number.ts")), plain);

    const QByteArray segmentOne =
        opensslCtrEncrypt(plain, kKey, QByteArray::fromHex("a0a1a2a3a4a5a6a70000000000000001"));
    EXPECT_EQ(sessions.decryptSegment(id, segmentOne, QStringLiteral("https://cdn/x/seg___1.ts?t=1")), plain);

    sessions.disposeStream(id);
    EXPECT_FALSE(sessions.hasSession(id));
    try {
        sessions.decryptSegment(id, withIv, std::nullopt);
        ADD_FAILURE() << "decrypted without a session";
    } catch (const StateError& error) {
        EXPECT_EQ(QString::fromUtf8(error.what()), QStringLiteral("No active stream session for streamId: ") + id);
    }
    sessions.disposeStream(QStringLiteral("never-existed"));
}

TEST(StreamSessions, BadHexCreatesNoSession)
{
    StreamSessions sessions;
    EXPECT_THROW(sessions.initStream(QStringLiteral("a"), QStringLiteral("abc"), QStringLiteral("00")), FormatError);
    EXPECT_THROW(sessions.initStream(QStringLiteral("a"), QStringLiteral("00"), QStringLiteral("0x")), FormatError);
    const QString id = sessions.initStream(QStringLiteral("a"), QStringLiteral("00"), QStringLiteral("00"));
    // A key of the wrong length is accepted here and fails at the first decryption.
    EXPECT_TRUE(sessions.hasSession(id));
    EXPECT_THROW(sessions.decryptSegment(id, "x", std::nullopt), FormatError);
}

TEST(StreamSessions, IdsAreRandomAndSessionsEndOnlyWhenDisposed)
{
    StreamSessions sessions;
    const QString hex = QString::fromLatin1(kKey.toHex());
    const QString iv = QString::fromLatin1(kIv.toHex());
    // The same asset in the same millisecond: two sessions, not one replacing the other.
    const QString first = sessions.initStream(QStringLiteral("a"), hex, iv);
    const QString second = sessions.initStream(QStringLiteral("a"), hex, iv);
    EXPECT_NE(first, second);
    EXPECT_EQ(sessions.sessionCount(), 2);

    // One disposed is gone; the other stays until it is disposed too. (The store has no clock:
    // nothing but a dispose ends a session.)
    sessions.disposeStream(second);
    EXPECT_TRUE(sessions.cipherAt(first, 0));
    EXPECT_FALSE(sessions.hasSession(second));
    EXPECT_THROW(sessions.decryptSegment(second, "x", std::nullopt), StateError);
    EXPECT_FALSE(sessions.cipherAt(second, 0));
    EXPECT_EQ(sessions.sessionCount(), 1);

    sessions.initStream(QStringLiteral("b"), hex, iv);
    sessions.initStream(QStringLiteral("c"), hex, iv);
    sessions.disposeAll();
    EXPECT_EQ(sessions.sessionCount(), 0);
}
