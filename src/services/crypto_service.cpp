/*
 * Encrypts and decrypts with AES-256-CBC under a key and IV that init derives from the passphrase,
 * and wraps the byte forms in Base64, UTF-8 text and JSON layers. init must succeed before any
 * encrypt or decrypt call, which otherwise throws StateError; the key and IV do not change
 * afterwards. Decryption checks each layer in turn: Base64, block length, padding, then UTF-8 and
 * JSON.
 */
#include "services/crypto_service.h"

#include "common/base64.h"
#include "common/errors.h"
#include "common/logger.h"

#include <QStringDecoder>
#include <memory>
#include <openssl/evp.h>

namespace appshell {

namespace {
const Logger logger("Crypto");

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx newCtx()
{
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx)
        throw AppError("Unable to create a cipher context");
    return ctx;
}
}  // namespace

CryptoService::CryptoService(QString passphrase) : m_passphrase(std::move(passphrase)) {}

void CryptoService::init()
{
    logger.info(QStringLiteral("Initializing..."));
    // A second call returns early and keeps the key derived first.
    if (m_initialized)
        return;
    const QByteArray passphrase = m_passphrase.toUtf8();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    // SHA-256 yields 32 bytes; the length check guards the fixed-size hex loop below.
    if (EVP_Digest(passphrase.constData(), size_t(passphrase.size()), digest, &digestLen, EVP_sha256(), nullptr) != 1
        || digestLen != 32)
        throw AppError("SHA-256 failed");
    // The key and IV are the ASCII codes of the digest's lowercase hex text: characters 0-31
    // and 32-47.
    static constexpr char hexDigits[] = "0123456789abcdef";
    char hex[64];
    // Each digest byte becomes two lowercase hex characters, high nibble first: byte 0x3a gives
    // '3' then 'a'.
    for (int i = 0; i < 32; ++i) {
        hex[2 * i] = hexDigits[digest[i] >> 4];
        hex[2 * i + 1] = hexDigits[digest[i] & 0xF];
    }
    std::memcpy(m_key.data(), hex, 32);
    std::memcpy(m_iv.data(), hex + 32, 16);
    // The temporary hex text and digest are wiped after copying, so only the key and IV arrays
    // keep the derived material.
    OPENSSL_cleanse(hex, sizeof hex);
    OPENSSL_cleanse(digest, sizeof digest);
    // Set last, after the key and IV are filled, so that a reader of isInitialized that sees true
    // also finds the arrays ready.
    m_initialized = true;
    logger.success(QStringLiteral("CryptoService initialized"));
}

void CryptoService::requireInitialized() const
{
    if (!m_initialized)
        throw StateError("CryptoService not initialized. Call await CryptoService.instance.init() first.");
}

QByteArray CryptoService::encryptBytes(const QByteArray& plain) const
{
    requireInitialized();
    CipherCtx ctx = newCtx();
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, m_key.data(), m_iv.data()) != 1)
        throw AppError("AES init failed");
    // PKCS#7 padding adds 1 to 16 bytes, so 16 spare bytes always suffice: 20 plain bytes give 32,
    // 16 give 32, and 0 give 16.
    QByteArray out(plain.size() + 16, Qt::Uninitialized);
    int len1 = 0;
    int len2 = 0;
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_EncryptUpdate(ctx.get(), dst, &len1, reinterpret_cast<const unsigned char*>(plain.constData()),
                          int(plain.size()))
            != 1
        || EVP_EncryptFinal_ex(ctx.get(), dst + len1, &len2) != 1)
        throw AppError("AES encryption failed");
    out.truncate(len1 + len2);
    return out.toBase64();
}

QByteArray CryptoService::decryptBytes(const QByteArray& base64) const
{
    requireInitialized();
    const std::optional<QByteArray> decoded = fromBase64Strict(base64);
    if (!decoded)
        throw FormatError("Invalid Base64 text");
    const QByteArray& cipher = *decoded;
    // CBC ciphertext is whole 16-byte blocks and padding makes it at least one block, so empty or
    // ragged input is refused before OpenSSL sees it.
    if (cipher.isEmpty() || cipher.size() % 16 != 0)
        throw FormatError("Invalid ciphertext length " + std::to_string(cipher.size())
                          + ": not a non-zero multiple of 16 bytes");
    CipherCtx ctx = newCtx();
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, m_key.data(), m_iv.data()) != 1)
        throw AppError("AES init failed");
    QByteArray out(cipher.size() + 16, Qt::Uninitialized);
    int len1 = 0;
    int len2 = 0;
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_DecryptUpdate(ctx.get(), dst, &len1, reinterpret_cast<const unsigned char*>(cipher.constData()),
                          int(cipher.size()))
        != 1)
        throw FormatError("AES decryption failed");
    // The final step checks and strips the padding; a wrong key or an altered last block typically
    // fails here.
    if (EVP_DecryptFinal_ex(ctx.get(), dst + len1, &len2) != 1)
        throw FormatError("Invalid or corrupted pad block");
    out.truncate(len1 + len2);
    return out;
}

QString CryptoService::encryptString(const QString& text) const
{
    return QString::fromLatin1(encryptBytes(text.toUtf8()));
}

QString CryptoService::decryptString(const QString& base64) const
{
    const QByteArray plain = decryptBytes(base64.toLatin1());
    // A leading byte-order mark is part of the text: it is kept, as every other character is.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(plain);
    if (decoder.hasError())
        throw FormatError("Invalid UTF-8 in decrypted text");
    return text;
}

QString CryptoService::encryptJson(const Json& value) const
{
    std::string text;
    try {
        // dump throws on strings that are not valid UTF-8, and that is reported as TypeError.
        text = value.dump();
    } catch (const nlohmann::json::exception& e) {
        throw TypeError(std::string("Converting object to an encodable object failed: ") + e.what());
    }
    return QString::fromLatin1(encryptBytes(QByteArray::fromStdString(text)));
}

Json CryptoService::decryptJson(const QString& base64) const
{
    const QString text = decryptString(base64);
    // Re-encoded to UTF-8 because parseJson takes bytes; decryptString has already refused invalid
    // UTF-8.
    auto value = parseJson(text.toUtf8());
    if (!value)
        throw FormatError("Decrypted text is not valid JSON");
    return *value;
}

}  // namespace appshell
