// Detached Ed25519 signatures of what the shell downloads. A bundle is code that the shell runs
// and the configuration document says which bundles to fetch, so when the build names a
// publisher key, an archive is unpacked and a document accepted only if its signature verifies.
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

    // Largest signature file fetched: 64 bytes, or their Base64 text with a line break.
    static constexpr qint64 maxSignatureBytes = 1024;

    // What is signed, as failure texts name it: "<name> signature does not match the <content>".
    struct Subject {
        const char* name;
        const char* content;
    };
    static constexpr Subject bundle {"Bundle", "archive"};
    static constexpr Subject configuration {"Configuration", "document"};

    // Throws FormatError naming why `signature` (64 raw bytes, or their Base64 text) does not
    // verify over `data`.
    void verify(const QByteArray& data, const QByteArray& signature, Subject subject = bundle) const;

    const QByteArray& rawKey() const { return m_raw; }

private:
    QByteArray m_raw;
};

}  // namespace appshell
