// A throw-away Ed25519 key pair for tests that sign bundle archives.
#pragma once

#include <QByteArray>
#include <QString>
#include <openssl/evp.h>
#include <stdexcept>

namespace appshell::test {

class Ed25519Signer {
public:
    // EVP_PKEY_Q_keygen returns null when it fails, so the constructor throws rather than leave
    // m_key null for the other methods.
    Ed25519Signer() : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"))
    {
        if (!m_key)
            throw std::runtime_error("cannot make an Ed25519 key");
    }
    ~Ed25519Signer() { EVP_PKEY_free(m_key); }
    // Copying is deleted because the destructor frees m_key, and two copies would both free the
    // same key.
    Ed25519Signer(const Ed25519Signer&) = delete;
    Ed25519Signer& operator=(const Ed25519Signer&) = delete;

    // The raw 32-byte public key, Base64.
    QString publicKeyBase64() const
    {
        QByteArray raw(32, '\0');
        size_t length = 32;
        // An Ed25519 public key is exactly 32 bytes, so the buffer and length are sized to match.
        EVP_PKEY_get_raw_public_key(m_key, reinterpret_cast<unsigned char*>(raw.data()), &length);
        return QString::fromLatin1(raw.toBase64());
    }

    // The 64-byte signature of `message`.
    QByteArray sign(const QByteArray& message) const
    {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        QByteArray signature(64, '\0');
        size_t length = 64;
        // Ed25519 signs the message in one pass with no separate digest, hence the null digest in
        // EVP_DigestSignInit and the one-shot EVP_DigestSign. Its signature is always 64 bytes.
        const bool ok =
            ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, m_key) == 1
            && EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                              reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size()))
                   == 1;
        // The context is freed before any throw, including when EVP_MD_CTX_new gave null, which
        // EVP_MD_CTX_free accepts.
        EVP_MD_CTX_free(ctx);
        if (!ok)
            throw std::runtime_error("cannot sign");
        return signature;
    }

private:
    EVP_PKEY* m_key;
};

}  // namespace appshell::test
