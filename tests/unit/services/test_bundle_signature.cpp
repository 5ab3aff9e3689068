/*
 * Tests BundleSignatureKey, built from a Base64 DER Ed25519 public key, whose verify throws
 * FormatError when a signature does not fit the bytes. One test signs with the openssl
 * command-line tool and the other with the test Ed25519Signer. Both check that a good signature
 * passes, and that altered data, another key, malformed signatures and unusable key strings are
 * all rejected.
 */
#include "common/errors.h"
#include "services/bundle_signature.h"
#include "support/ed25519_signer.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace appshell;

namespace {
// Runs openssl and waits up to 20 seconds. A timeout or a nonzero exit throws runtime_error
// carrying openssl's stderr; otherwise the captured stdout is returned.
QByteArray runOpenssl(const QStringList& args)
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), args);
    if (!openssl.waitForFinished(20000) || openssl.exitCode() != 0)
        throw std::runtime_error("openssl failed: " + openssl.readAllStandardError().toStdString());
    return openssl.readAllStandardOutput();
}
}  // namespace

// The publisher's steps from docs/bundle-signing.md, run with the openssl command.
TEST(BundleSignature, VerifiesWhatOpensslPkeyutlSigns)
{
    QTemporaryDir dir;
    const QString key = dir.filePath("bundle-signing.pem");
    const QString archive = dir.filePath("bundle.zip");
    QFile file(archive);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The bytes need not form a real zip; the signature covers them as they are.
    file.write(QByteArray("PK\x03\x04 pretend archive bytes"));
    file.close();
    runOpenssl({"genpkey", "-algorithm", "ed25519", "-out", key});
    const QString publicKey =
        QString::fromLatin1(runOpenssl({"pkey", "-in", key, "-pubout", "-outform", "DER"}).toBase64());
    // -rawin makes pkeyutl sign the file bytes themselves, as Ed25519 needs, and writes the raw
    // signature beside the archive.
    runOpenssl({"pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", archive, "-out", archive + ".sig"});

    QFile sigFile(archive + ".sig");
    ASSERT_TRUE(sigFile.open(QIODevice::ReadOnly));
    const QByteArray signature = sigFile.readAll();
    // The file was closed after writing, so it is reopened for reading.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();

    const BundleSignatureKey verifier(publicKey);
    EXPECT_NO_THROW(verifier.verify(bytes, signature));
    // verify also accepts the signature as Base64 text with a trailing newline.
    EXPECT_NO_THROW(verifier.verify(bytes, signature.toBase64() + "\n"));
    EXPECT_THROW(verifier.verify(bytes + "x", signature), FormatError);
}

TEST(BundleSignature, RejectsWrongKeysAndSignatures)
{
    test::Ed25519Signer publisher;
    test::Ed25519Signer other;
    const QByteArray archive("archive bytes");
    const BundleSignatureKey key(publisher.publicKeyBase64());
    EXPECT_NO_THROW(key.verify(archive, publisher.sign(archive)));

    QByteArray flipped = publisher.sign(archive);
    // Flips the lowest bit of byte 10, so the signature keeps its length but no longer verifies.
    flipped[10] = char(flipped[10] ^ 1);
    const std::pair<const char*, QByteArray> bad[] = {
        {"other key", other.sign(archive)},
        {"flipped bit", flipped},
        {"empty", QByteArray()},
        {"short", publisher.sign(archive).left(63)},
        {"html", QByteArray("<html>404</html>")},
    };
    for (const auto& [label, signature] : bad)
        EXPECT_THROW(key.verify(archive, signature), FormatError) << label;

    // The constructor must refuse each of these strings with FormatError.
    for (const char* notAKey :
         {"", "not base64!", "AAAA", "MCowBQYDK2VuAyEA0ick4am6K12a3xoZ1xvdzGB012Nx7sByRc9M1y8PltA="})
        EXPECT_THROW(BundleSignatureKey {QString::fromLatin1(notAKey)}, FormatError) << notAKey;
}
