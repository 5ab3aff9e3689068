/*
 * Tests CryptoService, which must be init()-ed before any operation and then turns text, bytes and
 * JSON into Base64 AES-256-CBC ciphertext and back. Vectors made with the openssl tool pin the
 * exact output. The other tests cover the state error before init, repeated init, ciphertext that
 * must be refused, and round trips that must return exactly the input.
 */
#include "common/errors.h"
#include "services/crypto_service.h"
#include "support/test_support.h"

using namespace appshell;

namespace {
// Vectors made with `openssl enc -aes-256-cbc` using the key and IV that the derivation gives
// for the passphrase "test": SHA-256 hex 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822c...,
// key = ASCII of hex characters 0-31, IV = ASCII of characters 32-47.
struct Vector {
    const char* plain;
    const char* cipher;
};
// Each pair is a plaintext and its expected Base64 ciphertext. The empty string still gets a
// ciphertext because padding adds a whole block.
constexpr Vector kVectors[] = {
    {"héllo wörld", "+Q6gfVCrpZEuLMu595YLTw=="},
    {"", "rw0AyQ0wDI3UendJpEdHPQ=="},
    {"[1,\"a\"]", "1o3+42E2SVkMkwRioA2juw=="},
};
}  // namespace

TEST(CryptoService, OperationsBeforeInitRaiseTheStateError)
{
    CryptoService crypto("test");
    const std::string expected = "CryptoService not initialized. Call await CryptoService.instance.init() first.";
    // Passes only if op throws StateError with exactly this message; a normal return fails the
    // test, and any other exception escapes and fails it too.
    auto expectState = [&](const std::function<void()>& op) {
        try {
            op();
            FAIL() << "no error";
        } catch (const StateError& e) {
            EXPECT_EQ(e.what(), expected);
        }
    };
    expectState([&] { crypto.encryptString("x"); });
    expectState([&] { crypto.decryptString("rw0AyQ0wDI3UendJpEdHPQ=="); });
    expectState([&] { crypto.encryptJson(Json::object()); });
    expectState([&] { crypto.decryptJson("rw0AyQ0wDI3UendJpEdHPQ=="); });
}

TEST(CryptoService, MatchesOpensslWithTheDerivedKeyAndIv)
{
    CryptoService crypto("test");
    crypto.init();
    for (const Vector& v : kVectors) {
        EXPECT_EQ(crypto.encryptString(QString::fromUtf8(v.plain)), QString::fromLatin1(v.cipher)) << v.plain;
        EXPECT_EQ(crypto.decryptString(QString::fromLatin1(v.cipher)), QString::fromUtf8(v.plain));
    }
    // A fixed IV: the same text always gives the same ciphertext; the empty text one block.
    EXPECT_EQ(crypto.encryptString("").size(), 24);
    EXPECT_EQ(crypto.decryptJson("1o3+42E2SVkMkwRioA2juw=="), Json::parse("[1,\"a\"]"));
}

TEST(CryptoService, InitTwiceLogsTwiceAndDerivesOnce)
{
    test::LogCapture log;
    CryptoService crypto("test");
    crypto.init();
    // After the second init only the start line is logged again, and encryption still gives the
    // same output.
    const QString first = crypto.encryptString("abc");
    crypto.init();
    EXPECT_EQ(crypto.encryptString("abc"), first);
    EXPECT_EQ(log.bodies(), (QStringList {"Crypto [INF] Initializing...", "Crypto [OK ] CryptoService initialized",
                                          "Crypto [INF] Initializing..."}));
}

TEST(CryptoService, RejectsMalformedCiphertextWithoutPartialText)
{
    CryptoService crypto("test");
    crypto.init();
    const QString validJson = crypto.encryptString("not json {");
    // encryptBytes lets the test produce a ciphertext of bytes that are not valid UTF-8, which
    // encryptString could not make.
    const QString badUtf8 = QString::fromLatin1(crypto.encryptBytes(QByteArray("\xff\xfe", 2)));
    struct Case {
        const char* name;
        QString input;
    } cases[] = {
        {"not base64", "@@@@"},
        {"length not a multiple of 16", QString::fromLatin1(QByteArray(20, 'a').toBase64())},
        {"empty", ""},
        {"bad padding", QString::fromLatin1(QByteArray(16, 'a').toBase64())},
        {"invalid UTF-8", badUtf8},
    };
    // Each case must throw some AppError rather than return text. Valid text that is not JSON must
    // throw FormatError from decryptJson.
    for (const Case& c : cases)
        EXPECT_THROW(crypto.decryptString(c.input), AppError) << c.name;
    EXPECT_THROW(crypto.decryptJson(validJson), FormatError);
}

TEST(CryptoService, TextComesBackExactlyByteOrderMarksIncluded)
{
    CryptoService crypto("test");
    crypto.init();
    // U+FEFF at the start, at the end, doubled or alone must survive, so decryption must not strip
    // a byte order mark.
    const QString bom(QChar(0xFEFF));
    for (const QString& text : {bom + "starts with a mark", "ends with one" + bom, bom + bom, bom})
        EXPECT_EQ(crypto.decryptString(crypto.encryptString(text)), text);
}

TEST(CryptoService, JsonRoundTripKeepsValuesAndOrder)
{
    CryptoService crypto("test");
    crypto.init();
    // The key order z, a, n and a 17-digit integer must survive. Comparing dump() output checks
    // the order and the exact number text, not only equal values.
    const Json doc = Json::parse(R"({"z":1,"a":[true,null,"ü"],"n":12345678901234567})");
    const Json back = crypto.decryptJson(crypto.encryptJson(doc));
    EXPECT_EQ(back.dump(), doc.dump());
}
