/*
 * Pipes plaintext through an openssl enc child process in AES-CTR mode and returns its standard
 * output as the ciphertext. If openssl cannot start, the test gets a failure and an empty result.
 */
#include "unit/server/openssl_cli.h"

#include <QProcess>
#include <gtest/gtest.h>

namespace appshell::test {

QByteArray opensslCtrEncrypt(const QByteArray& plain, const QByteArray& key, const QByteArray& iv)
{
    QProcess openssl;
    // The cipher size follows the key length: a 32-byte key gives -aes-256-ctr.
    const QString cipher = QStringLiteral("-aes-%1-ctr").arg(key.size() * 8);
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("enc"), cipher, QStringLiteral("-K"), QString::fromLatin1(key.toHex()),
                   QStringLiteral("-iv"), QString::fromLatin1(iv.toHex())});
    if (!openssl.waitForStarted(5000)) {
        ADD_FAILURE() << "openssl cannot be started";
        return {};
    }
    openssl.write(plain);
    openssl.closeWriteChannel();
    openssl.waitForFinished(30000);
    const QByteArray out = openssl.readAllStandardOutput();
    EXPECT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().constData();
    EXPECT_EQ(out.size(), plain.size());
    return out;
}

}  // namespace appshell::test
