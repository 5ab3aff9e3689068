// The loopback server's TLS identity: a self-signed certificate for "localhost" and 127.0.0.1
// and its private key, kept as installation settings under the application support directory.
#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

namespace appshell {

struct TlsIdentity {
    QByteArray certificatePem;
    QByteArray privateKeyPem;  // PKCS#8
    // Base64 of the SHA-256 digest of the certificate's SubjectPublicKeyInfo (44 characters):
    // what the browser is told to accept.
    QString spkiPin;

    QSslCertificate certificate() const;
    QSslKey privateKey() const;

    // Reads the identity from `folder`, or generates and writes it there when either file is
    // missing or unusable. The key file is written with mode 0600. Throws IoError/AppError.
    static TlsIdentity loadOrCreate(const QString& folder);

    // A fresh certificate and key: RSA 2048, SHA-256, CN and issuer "localhost", SAN DNS
    // localhost and IP 127.0.0.1, valid for one hundred years.
    static TlsIdentity generate();
    static QString spkiPinOf(const QByteArray& certificatePem);

    static constexpr const char* certificateFileName = "local_server_cert.pem";
    static constexpr const char* privateKeyFileName = "local_server_key.pem";
};

}  // namespace appshell
