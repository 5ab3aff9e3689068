/*
 * Verifies detached Ed25519 signatures with OpenSSL. The key object decodes its Base64 once and
 * keeps only the 32 raw public-key bytes. verify rebuilds an OpenSSL key from them on each call
 * before it checks a raw or Base64 signature, and each failure it detects surfaces as FormatError.
 */
#include "services/bundle_signature.h"

#include "common/base64.h"
#include "common/errors.h"

#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace appshell {

namespace {
constexpr qsizetype rawKeySize = 32;
constexpr qsizetype signatureSize = 64;

// Deleters so the OpenSSL key and digest context are freed on every return and throw path.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

struct MdFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Surrounding white space (a signature file's final line break) is allowed; a text that does not
// decode gives no bytes, which no key or signature accepts.
QByteArray decodeBase64Strict(const QByteArray& text)
{
    // A failed decode maps to an empty array, which then fails the size checks of both callers.
    return fromBase64Strict(text.trimmed()).value_or(QByteArray());
}

QByteArray rawFromSpki(const QByteArray& der)
{
    const auto* p = reinterpret_cast<const unsigned char*>(der.constData());
    // d2i_PUBKEY parses a DER SubjectPublicKeyInfo; a key of another type is refused even when it
    // parses.
    KeyPtr key(d2i_PUBKEY(nullptr, &p, long(der.size())));
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return {};
    QByteArray raw(rawKeySize, '\0');
    size_t length = size_t(raw.size());
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &length) != 1
        || length != size_t(rawKeySize))
        return {};
    return raw;
}
}  // namespace

BundleSignatureKey::BundleSignatureKey(const QString& base64)
{
    const QByteArray decoded = decodeBase64Strict(base64.toLatin1());
    // Exactly 32 decoded bytes are taken as the raw key; anything else, such as the 44-byte DER
    // form, goes through rawFromSpki, which gives an empty array on failure.
    m_raw = decoded.size() == rawKeySize ? decoded : rawFromSpki(decoded);
    if (m_raw.size() != rawKeySize)
        throw FormatError("The bundle signing key is not an Ed25519 public key");
}

void BundleSignatureKey::verify(const QByteArray& data, const QByteArray& signatureFile, Subject subject) const
{
    const std::string name(subject.name);
    QByteArray signature = signatureFile;
    // A file of exactly 64 bytes is used raw; otherwise it is read as Base64, whose text for 64
    // bytes is 88 characters, so the two forms do not collide.
    if (signature.size() != signatureSize)
        signature = decodeBase64Strict(signatureFile);
    if (signature.size() != signatureSize)
        throw FormatError(name + " signature is not a 64-byte Ed25519 signature");
    KeyPtr key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(m_raw.constData()), size_t(m_raw.size())));
    std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
    // Ed25519 takes no separate digest, so the digest argument is null and the one-shot
    // EVP_DigestVerify is used.
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        throw FormatError(name + " signature cannot be checked");
    const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                                    size_t(signature.size()), reinterpret_cast<const unsigned char*>(data.constData()),
                                    size_t(data.size()));
    if (ok != 1)
        throw FormatError(name + " signature does not match the " + subject.content);
}

}  // namespace appshell
