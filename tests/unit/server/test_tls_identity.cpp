// The server's certificate and key: generated once, kept private, pinned by SubjectPublicKeyInfo.
#include "server/tls_identity.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslCertificateExtension>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace appshell;

namespace {

// The pin as the openssl tool computes it: sha256 over the DER SubjectPublicKeyInfo, Base64.
QString opensslPin(const QString& certPath)
{
    QProcess shell;
    shell.start(QStringLiteral("sh"),
                {QStringLiteral("-c"),
                 QStringLiteral("openssl x509 -in \"$0\" -pubkey -noout | openssl pkey -pubin -outform der"
                                " | openssl dgst -sha256 -binary | base64"),
                 certPath});
    shell.waitForFinished(10000);
    return QString::fromLatin1(shell.readAllStandardOutput().trimmed());
}

QString opensslText(const QString& certPath)
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), {QStringLiteral("x509"), QStringLiteral("-in"), certPath,
                                              QStringLiteral("-noout"), QStringLiteral("-text")});
    openssl.waitForFinished(10000);
    return QString::fromLatin1(openssl.readAllStandardOutput());
}

}  // namespace

TEST(TlsIdentity, GeneratedOnceAndKeptPrivate)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("support"));
    const TlsIdentity first = TlsIdentity::loadOrCreate(folder);
    const QString certPath = QDir(folder).filePath(QLatin1StringView(TlsIdentity::certificateFileName));
    const QString keyPath = QDir(folder).filePath(QLatin1StringView(TlsIdentity::privateKeyFileName));

    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(keyPath).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(first.privateKeyPem.startsWith("-----BEGIN PRIVATE KEY-----"));  // PKCS#8
    EXPECT_FALSE(first.privateKey().isNull());
    EXPECT_EQ(first.privateKey().length(), 2048);

    EXPECT_EQ(first.spkiPin.size(), 44);
    EXPECT_EQ(first.spkiPin, opensslPin(certPath));

    // The next start reads the same identity.
    const TlsIdentity second = TlsIdentity::loadOrCreate(folder);
    EXPECT_EQ(second.certificatePem, first.certificatePem);
    EXPECT_EQ(second.spkiPin, first.spkiPin);

    // A certificate that does not match its key is replaced.
    const TlsIdentity other = TlsIdentity::generate();
    {
        QFile cert(certPath);
        ASSERT_TRUE(cert.open(QIODevice::WriteOnly));
        cert.write(other.certificatePem);
    }
    const TlsIdentity third = TlsIdentity::loadOrCreate(folder);
    EXPECT_NE(third.spkiPin, first.spkiPin);
    EXPECT_NE(third.spkiPin, other.spkiPin);
    EXPECT_EQ(third.spkiPin, opensslPin(certPath));
}

TEST(TlsIdentity, CertificateNamesLocalhostForACentury)
{
    const TlsIdentity identity = TlsIdentity::generate();
    const QSslCertificate cert = identity.certificate();
    ASSERT_FALSE(cert.isNull());
    EXPECT_EQ(cert.version(), "3");
    EXPECT_EQ(cert.subjectInfo(QSslCertificate::CommonName), QStringList {QStringLiteral("localhost")});
    EXPECT_EQ(cert.issuerInfo(QSslCertificate::CommonName), QStringList {QStringLiteral("localhost")});
    EXPECT_TRUE(cert.isSelfSigned());
    const auto names = cert.subjectAlternativeNames();
    EXPECT_EQ(names.values(QSsl::DnsEntry), QStringList {QStringLiteral("localhost")});
    EXPECT_EQ(names.values(QSsl::IpAddressEntry), QStringList {QStringLiteral("127.0.0.1")});
    const qint64 days = cert.effectiveDate().daysTo(cert.expiryDate());
    EXPECT_GE(days, 36524);
    EXPECT_LE(days, 36526);
    EXPECT_LE(qAbs(cert.effectiveDate().secsTo(QDateTime::currentDateTimeUtc())), 60);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("c.pem"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(identity.certificatePem);
    file.close();
    const QString text = opensslText(path);
    EXPECT_TRUE(text.contains(QStringLiteral("sha256WithRSAEncryption"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Public-Key: (2048 bit)")));
}
