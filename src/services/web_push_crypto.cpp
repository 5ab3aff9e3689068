/*
 * Decrypts single-record aes128gcm Web Push messages and makes the receiver keys they are
 * encrypted to, using OpenSSL 3's provider interfaces. decrypt parses the header, turns the
 * sender's point and the stored receiver keys into checked P-256 keys through makeKey, runs ECDH,
 * derives the content key and nonce with hkdf, opens the record with openRecord and strips the
 * padding. Intermediate secrets live in Secret buffers, which wipe themselves. Each OpenSSL object
 * is held by a unique_ptr with its own deleter, so every throw or early return frees what was
 * made.
 */
#include "services/web_push_crypto.h"

#include "common/errors.h"

#include <memory>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

namespace appshell::web_push {

namespace {

// Byte sizes of the header fields, keys, GCM tag, content key and nonce; the header is the salt, a
// big-endian record size and the key id length.
constexpr int kSaltBytes = 16;
constexpr int kHeaderBytes = kSaltBytes + 4 + 1;  // salt | record size | key id length
// An uncompressed P-256 point: the 0x04 prefix and two 32-byte coordinates.
constexpr int kPublicKeyBytes = 65;
constexpr int kPrivateKeyBytes = 32;
constexpr int kAuthBytes = 16;
constexpr int kTagBytes = 16;
constexpr int kKeyBytes = 16;
constexpr int kNonceBytes = 12;

// Deleters that let unique_ptr release each OpenSSL object on every path out; BnFree uses
// BN_clear_free so a private scalar is wiped before it is freed.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
    void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Bytes that are wiped when they go out of scope.
class Secret {
public:
    // Copies are deleted so each Secret owns the one buffer its destructor wipes; bytes() is
    // handed to openRecord, which resizes it in place.
    explicit Secret(qsizetype size) : m_bytes(size, '\0') {}
    ~Secret() { OPENSSL_cleanse(m_bytes.data(), size_t(m_bytes.size())); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    unsigned char* data() { return reinterpret_cast<unsigned char*>(m_bytes.data()); }
    const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(m_bytes.constData()); }
    qsizetype size() const { return m_bytes.size(); }
    QByteArray& bytes() { return m_bytes; }

private:
    QByteArray m_bytes;
};

const unsigned char* bytesOf(const QByteArray& b) { return reinterpret_cast<const unsigned char*>(b.constData()); }

// The curve name that OpenSSL's EC key import takes for P-256.
char groupName[] = "prime256v1";

// A P-256 key from its uncompressed public point, with or without the private scalar. nullptr
// when the point (or scalar) is not a valid key.
Pkey makeKey(const QByteArray& publicKey, const QByteArray* privateKey)
{
    // Parameters are collected in a builder and turned into one OSSL_PARAM array for
    // EVP_PKEY_fromdata; any failed push returns nullptr, and the deleters free what was made so
    // far.
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> build(OSSL_PARAM_BLD_new());
    std::unique_ptr<BIGNUM, BnFree> scalar;
    if (!build || !OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, groupName, 0)
        || !OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, publicKey.constData(),
                                             size_t(publicKey.size())))
        return nullptr;
    if (privateKey) {
        // The scalar is read as a big-endian number and held until the function returns, after the
        // builder has made its parameters; BnFree then wipes it.
        scalar.reset(BN_bin2bn(bytesOf(*privateKey), int(privateKey->size()), nullptr));
        if (!scalar || !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()))
            return nullptr;
    }
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    // EVP_PKEY_KEYPAIR imports point and scalar together; EVP_PKEY_PUBLIC_KEY imports only the
    // point, as for a sender key.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0
        || EVP_PKEY_fromdata(ctx.get(), &raw, privateKey ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return nullptr;
    Pkey key(raw);
    // The point must lie on the curve (and, with a scalar, belong to it): a sender key off the
    // curve is the classic invalid-curve attack on ECDH.
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check)
        return nullptr;
    // Only a result of exactly 1 counts as a pass; any other value, including a negative error,
    // rejects the key.
    const int ok = privateKey ? EVP_PKEY_pairwise_check(check.get()) : EVP_PKEY_public_check(check.get());
    return ok == 1 ? std::move(key) : nullptr;
}

void hkdf(const unsigned char* salt, size_t saltLen, const unsigned char* ikm, size_t ikmLen, const QByteArray& info,
          unsigned char* out, size_t outLen)
{
    // HKDF-SHA-256: salt and input key material give a pseudorandom key, which info expands into
    // outLen bytes. The parameter array points at the caller's buffers, so they must stay alive
    // through the derive call.
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(ikm), ikmLen),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt), saltLen),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.constData()),
                                          size_t(info.size())),
        OSSL_PARAM_construct_end(),
    };
    // A missing HKDF implementation leaves ctx null and ends here too.
    if (!ctx || EVP_KDF_derive(ctx.get(), out, outLen, params) <= 0)
        throw AppError("Web Push: key derivation failed");
}

// One record: AES-128-GCM with the tag at its end. False when authentication fails.
bool openRecord(const unsigned char* key, const unsigned char* nonce, const unsigned char* record, int recordLen,
                QByteArray& plain)
{
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    // The last 16 bytes are the tag; decrypt only calls this with recordLen of at least 17, so
    // textLen is at least 1.
    const int textLen = recordLen - kTagBytes;
    plain.resize(textLen);
    int written = 0;
    int finalLen = 0;
    // The tag is set after the ciphertext is fed and before DecryptFinal, which is where GCM
    // reports a tag mismatch; plain may already hold unauthenticated bytes when the result is
    // false.
    return ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key, nonce) == 1
           && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &written, record, textLen)
                  == 1
           && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes,
                                  const_cast<unsigned char*>(record + textLen))
                  == 1
           && EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + written, &finalLen) == 1;
}

}  // namespace

ReceiverKeys generateReceiverKeys()
{
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key)
        throw AppError("Web Push: cannot generate a P-256 key");
    ReceiverKeys keys;
    BIGNUM* rawScalar = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &rawScalar) != 1)
        throw AppError("Web Push: cannot read the generated key");
    std::unique_ptr<BIGNUM, BnFree> scalar(rawScalar);
    keys.privateKey.resize(kPrivateKeyBytes);
    keys.publicKey.resize(kPublicKeyBytes);
    keys.authSecret.resize(kAuthBytes);
    size_t publicLen = 0;
    // Each field must come out at its fixed size and the point uncompressed (0x04). The scalar is
    // padded on the left to 32 bytes, since one with leading zero bytes would otherwise be shorter
    // than keysAreValid requires. Any failure throws the same text.
    if (BN_bn2binpad(scalar.get(), reinterpret_cast<unsigned char*>(keys.privateKey.data()), kPrivateKeyBytes)
            != kPrivateKeyBytes
        || EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                           reinterpret_cast<unsigned char*>(keys.publicKey.data()), kPublicKeyBytes,
                                           &publicLen)
               != 1
        || publicLen != size_t(kPublicKeyBytes) || keys.publicKey.at(0) != 0x04
        || RAND_bytes(reinterpret_cast<unsigned char*>(keys.authSecret.data()), kAuthBytes) != 1)
        throw AppError("Web Push: cannot read the generated key");
    return keys;
}

bool keysAreValid(const ReceiverKeys& keys)
{
    // Sizes are checked first so that makeKey only runs on well-formed input; its pairwise check
    // proves that the private scalar matches the public point.
    return keys.privateKey.size() == kPrivateKeyBytes && keys.publicKey.size() == kPublicKeyBytes
           && keys.authSecret.size() == kAuthBytes && makeKey(keys.publicKey, &keys.privateKey) != nullptr;
}

QByteArray decrypt(const QByteArray& body, const ReceiverKeys& keys)
{
    // The size cap comes before any parsing, so a huge body is refused without further work.
    if (body.size() > kMaxMessageBytes)
        throw FormatError("Web Push message too large (" + std::to_string(body.size()) + " bytes)");
    if (body.size() < kHeaderBytes)
        throw FormatError("Web Push message too short for its header");
    const auto* bytes = bytesOf(body);
    const unsigned char* salt = bytes;
    // The record size sits big-endian in bytes 16 to 19, after the 16-byte salt; for example 00 00
    // 10 00 reads as 4096.
    const quint32 recordSize =
        (quint32(bytes[16]) << 24) | (quint32(bytes[17]) << 16) | (quint32(bytes[18]) << 8) | bytes[19];
    const int idLen = bytes[20];
    // A record must hold the 16-byte tag plus at least the delimiter and one more byte, hence 18.
    if (recordSize < quint32(kTagBytes + 2))
        throw FormatError("Web Push message has an invalid record size");
    if (idLen != kPublicKeyBytes)
        throw FormatError("Web Push message does not carry the sender's P-256 key");
    // With the 65-byte key id, the shortest body is 21 + 65 + 16 + 1 = 103 bytes: header, key, tag
    // and a one-byte delimiter.
    if (body.size() < kHeaderBytes + idLen + kTagBytes + 1)
        throw FormatError("Web Push message too short for its header");
    const QByteArray senderKey = body.mid(kHeaderBytes, idLen);
    const Pkey sender = makeKey(senderKey, nullptr);
    if (!sender)
        throw FormatError("Web Push message's sender key is not a P-256 point");
    // The receiver's keys are checked on each call; a failure here lies with the stored keys, not
    // the message, hence StateError.
    const Pkey receiver = makeKey(keys.publicKey, &keys.privateKey);
    if (!receiver || keys.authSecret.size() != kAuthBytes)
        throw StateError("Web Push: the receiver's keys are not usable");

    // ecdh_secret = ECDH(receiver private, sender public)
    Secret shared(32);
    {
        PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, receiver.get(), nullptr));
        size_t len = size_t(shared.size());
        if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), sender.get()) <= 0
            || EVP_PKEY_derive(ctx.get(), shared.data(), &len) <= 0 || len != size_t(shared.size()))
            throw FormatError("Web Push message's key agreement failed");
    }
    // IKM = HKDF(auth, ecdh_secret, "WebPush: info" 0x00 | ua_public | as_public, 32)
    QByteArray keyInfo("WebPush: info", 13);
    // The info is the 13-byte label, a zero byte, then the receiver's and then the sender's public
    // point: 13 + 1 + 65 + 65 = 144 bytes.
    keyInfo.append('\0').append(keys.publicKey).append(senderKey);
    Secret ikm(32);
    hkdf(bytesOf(keys.authSecret), size_t(keys.authSecret.size()), shared.data(), size_t(shared.size()), keyInfo,
         ikm.data(), size_t(ikm.size()));
    Secret cek(kKeyBytes);
    Secret baseNonce(kNonceBytes);
    // Both derivations share the message salt and the IKM and differ only by label. The explicit
    // lengths keep each label's trailing zero byte: 27 characters plus the zero make 28, and 23
    // plus the zero make 24.
    hkdf(salt, kSaltBytes, ikm.data(), size_t(ikm.size()), QByteArray("Content-Encoding: aes128gcm\0", 28), cek.data(),
         size_t(cek.size()));
    hkdf(salt, kSaltBytes, ikm.data(), size_t(ikm.size()), QByteArray("Content-Encoding: nonce\0", 24),
         baseNonce.data(), size_t(baseNonce.size()));

    // Web Push messages are one record: the ciphertext ends in the delimiter 2 and zero padding.
    const qsizetype recordLen = body.size() - kHeaderBytes - idLen;
    // Everything after the key id is taken as the one record, so it may not exceed the declared
    // record size; a 200-byte body gives recordLen 200 - 86 = 114, which needs a record size of at
    // least 114. With one record, the base nonce is used as it is.
    if (recordLen > qsizetype(recordSize))
        throw FormatError("Web Push message must be a single record");
    Secret record(0);
    if (!openRecord(cek.data(), baseNonce.data(), bytes + kHeaderBytes + idLen, int(recordLen), record.bytes()))
        throw FormatError("Web Push message could not be authenticated (wrong keys or altered message)");
    qsizetype end = record.size();
    // Padding is stripped from the end: for a record "hi" 02 00 00, end stops at 3 on the 0x02
    // byte and the plaintext is the first 2 bytes. A record of only zeros, or one whose last
    // non-zero byte is not 2, is refused.
    while (end > 0 && record.bytes().at(end - 1) == '\0')
        --end;
    if (end == 0 || record.bytes().at(end - 1) != '\x02')
        throw FormatError("Web Push message has invalid padding");
    // The plaintext is copied out of the record so the Secret can wipe its own buffer when the
    // function returns.
    QByteArray plaintext(record.bytes().constData(), end - 1);
    return plaintext;
}

QString toBase64Url(const QByteArray& bytes)
{
    // URL-safe alphabet without trailing '=', the form in which subscriptions carry keys.
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QByteArray fromBase64Url(const QString& text)
{
    auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::Base64UrlEncoding
                                                                       | QByteArray::AbortOnBase64DecodingErrors);
    // Decoding errors abort, and the standard-alphabet '+' and '/' are refused by the explicit
    // check as well, so only base64url text passes.
    if (!decoded || text.contains(QLatin1Char('+')) || text.contains(QLatin1Char('/')))
        throw FormatError("not base64url text");
    return *decoded;
}

}  // namespace appshell::web_push
