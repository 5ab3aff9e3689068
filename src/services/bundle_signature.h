// Detached Ed25519 signatures of bundle archives. A bundle is code that the shell runs, so when
// the build names a publisher key, an archive is unpacked only if its signature verifies.
#pragma once

#include <QByteArray>
#include <QString>

namespace appshell {

class BundleSignatureKey {
public:
    // `base64` holds the Ed25519 public key either as its 32 raw bytes or as the DER
    // SubjectPublicKeyInfo that `openssl pkey -pubout -outform DER` writes. Throws FormatError
    // when it is neither.
    explicit BundleSignatureKey(const QString& base64);

    // Throws FormatError naming why `signature` (64 raw bytes, or their Base64 text) does not
    // verify over `archive`.
    void verify(const QByteArray& archive, const QByteArray& signature) const;

    const QByteArray& rawKey() const { return m_raw; }

private:
    QByteArray m_raw;
};

}  // namespace appshell
