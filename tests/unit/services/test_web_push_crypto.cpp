// Web Push decryption against the RFC 8291 example, a message from an independent library
// (tests/fixtures/push), and damaged messages.
#include "common/errors.h"
#include "common/file_util.h"
#include "common/json.h"
#include "fixtures/web_push_encryptor.h"
#include "services/web_push_crypto.h"

#include <gtest/gtest.h>

using namespace appshell;
using namespace appshell::test;
using web_push::fromBase64Url;

namespace {

// RFC 8291, section 5 (the example also printed in its appendix A).
struct RfcExample {
    QByteArray plaintext = "When I grow up, I want to be a watermelon";
    QByteArray asPrivate = fromBase64Url(QStringLiteral("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw"));
    // ReceiverKeys takes the private key, the public key and the auth secret in that order, as the
    // fixture test below builds them too.
    web_push::ReceiverKeys ua {
        fromBase64Url(QStringLiteral("q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94")),
        fromBase64Url(
            QStringLiteral("BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4")),
        fromBase64Url(QStringLiteral("BTBZMqHH6r4Tts7J_aSIgg")),
    };
    // The salt also opens body, as the first 16 bytes of its aes128gcm header.
    QByteArray salt = fromBase64Url(QStringLiteral("DGv6ra1nlYgDCS1FRnbzlw"));
    QByteArray body =
        fromBase64Url(QStringLiteral("DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_"
                                     "c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A_"
                                     "yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN"));
};

TEST(WebPushCrypto, DecryptsTheRfc8291Example)
{
    const RfcExample rfc;
    EXPECT_TRUE(web_push::keysAreValid(rfc.ua));
    EXPECT_EQ(web_push::decrypt(rfc.body, rfc.ua), rfc.plaintext);
    // The tests' sender, given the example's key and salt, writes the example's bytes.
    EXPECT_EQ(encryptWebPush(rfc.plaintext, rfc.ua.publicKey, rfc.ua.authSecret, {rfc.asPrivate, rfc.salt}), rfc.body);
}

TEST(WebPushCrypto, DecryptsAMessageFromTheWebPushLibrary)
{
    const Json fixture =
        Json::parse(readFile(QStringLiteral(APPSHELL_FIXTURES_DIR "/push/web_push_message.json")).toStdString());
    const web_push::ReceiverKeys keys {fromBase64Url(toQString(fixture["receiverPrivateKey"].get<std::string>())),
                                       fromBase64Url(toQString(fixture["receiverPublicKey"].get<std::string>())),
                                       fromBase64Url(toQString(fixture["authSecret"].get<std::string>()))};
    // The body is standard base64, unlike the keys, which are base64url.
    const QByteArray body = QByteArray::fromBase64(QByteArray::fromStdString(fixture["body"].get<std::string>()));
    EXPECT_EQ(web_push::decrypt(body, keys).toStdString(), fixture["plaintext"].get<std::string>());
}

TEST(WebPushCrypto, FreshKeysRoundTripWithPadding)
{
    const web_push::ReceiverKeys keys = web_push::generateReceiverKeys();
    EXPECT_TRUE(web_push::keysAreValid(keys));
    // 65 bytes is an uncompressed P-256 point; the auth secret is 16 bytes.
    EXPECT_EQ(keys.publicKey.size(), 65);
    EXPECT_EQ(keys.authSecret.size(), 16);
    // The same 303-byte text with 0, 1 and 200 padding bytes; {} leaves the sender key and salt
    // unfixed.
    for (int padding : {0, 1, 200}) {
        const QByteArray text = QByteArray(300, 'x') + "end";
        EXPECT_EQ(web_push::decrypt(encryptWebPush(text, keys.publicKey, keys.authSecret, {}, padding), keys), text);
    }
    // An empty plaintext round-trips to an empty array.
    EXPECT_EQ(web_push::decrypt(encryptWebPush({}, keys.publicKey, keys.authSecret), keys), QByteArray());
    web_push::ReceiverKeys mismatched = keys;
    // A private key from another pair: keysAreValid must see that it does not belong to the public
    // key.
    mismatched.privateKey = web_push::generateReceiverKeys().privateKey;
    EXPECT_FALSE(web_push::keysAreValid(mismatched));
}

TEST(WebPushCrypto, DamagedMessagesAreRefusedWithAReason)
{
    const RfcExample rfc;
    struct Case {
        const char* name;
        std::function<QByteArray(QByteArray)> damage;
        const char* reason;
    };
    // The aes128gcm header holds the salt at bytes 0–15, a big-endian record size at 16–19 and the
    // key id length at 20, followed here by the sender's 65-byte key from byte 21: 86 bytes in
    // all.
    const Case cases[] = {
        {"a flipped bit in the tag",
         [](QByteArray b) {
             // The last byte belongs to the 16-byte GCM tag.
             b[b.size() - 1] = char(b.back() ^ 1);
             return b;
         },
         "authenticated"},
        {"a flipped bit in the salt",
         [](QByteArray b) {
             // A different salt derives different keys, so the tag no longer checks.
             b[0] = char(b[0] ^ 1);
             return b;
         },
         "authenticated"},
        {"cut inside the record", [](QByteArray b) { return b.left(b.size() - 5); }, "authenticated"},
        {"only the header", [](QByteArray b) { return b.left(86); }, "too short"},
        {"shorter than a header", [](QByteArray b) { return b.left(10); }, "too short"},
        {"record size below 18",
         [](QByteArray b) {
             // Sets the two low bytes of the record size to 0 and 17, below the minimum of 18.
             b[19] = 17;
             b[18] = 0;
             return b;
         },
         "record size"},
        {"no sender key",
         [](QByteArray b) {
             // A key id length of 0 means no sender key follows.
             b[20] = 0;
             return b;
         },
         "sender's P-256 key"},
        {"sender key off the curve",
         [](QByteArray b) {
             // Flips a bit in byte 40 of the sender key, which moves the point off the curve.
             b[21 + 40] = char(b[21 + 40] ^ 1);
             return b;
         },
         "not a P-256 point"},
        {"too large", [](QByteArray b) { return b + QByteArray(web_push::kMaxMessageBytes, 'a'); }, "too large"},
        {"more than one record",
         [](QByteArray b) {
             // The two low bytes of the record size become 0 and 40, which is smaller than the
             // body's one record, so the body would need several.
             b[18] = 0;
             b[19] = 40;
             return b;
         },
         "single record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Each case must throw FormatError whose text contains its reason; decrypting at all
            // is a failure.
            web_push::decrypt(c.damage(rfc.body), rfc.ua);
            ADD_FAILURE() << "decrypted";
        } catch (const FormatError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
    web_push::ReceiverKeys otherAuth = rfc.ua;
    // A changed auth secret alters the key derivation, so the tag fails.
    otherAuth.authSecret[0] = char(otherAuth.authSecret[0] ^ 1);
    EXPECT_THROW(web_push::decrypt(rfc.body, otherAuth), FormatError);
}

}  // namespace
