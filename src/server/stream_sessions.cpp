/*
 * Keeps an AES key and IV per stream id and turns them into AES-CTR decryptors built on OpenSSL's
 * EVP interface. initStream parses the hex and files the pair under a fresh random id.
 * decryptSegment and cipherAt look the id up and build a new CtrCipher from the stored key and a
 * counter block. segmentIv derives that block from a segment number, and counterAt derives it from
 * a byte offset.
 */
#include "server/stream_sessions.h"

#include "common/errors.h"
#include "server/random_token.h"

#include <QRegularExpression>
#include <cstring>
#include <openssl/evp.h>

namespace appshell {

CtrCipher::CtrCipher(const QByteArray& key, const QByteArray& counterBlock) : m_ctx(nullptr)
{
    const EVP_CIPHER* cipher = nullptr;
    // The key length alone picks the AES variant; any other length, an empty key included, throws
    // before any OpenSSL object exists.
    switch (key.size()) {
    case 16: cipher = EVP_aes_128_ctr(); break;
    case 24: cipher = EVP_aes_192_ctr(); break;
    case 32: cipher = EVP_aes_256_ctr(); break;
    default:
        throw FormatError(QStringLiteral("Invalid AES key length: %1 bytes (16, 24 or 32 expected)").arg(key.size()));
    }
    if (counterBlock.size() > 16)
        throw FormatError(QStringLiteral("Invalid IV length: %1 bytes (at most 16)").arg(counterBlock.size()));
    // A shorter counter block is zero-padded on the right: an 8-byte IV fills bytes 0..7 and
    // leaves 8..15 zero.
    unsigned char counter[16] = {};
    std::memcpy(counter, counterBlock.constData(), size_t(counterBlock.size()));
    m_ctx = EVP_CIPHER_CTX_new();
    if (!m_ctx
        || EVP_EncryptInit_ex(m_ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.constData()), counter)
               != 1) {
        // The context may exist while initialisation failed; it is freed here because a destructor
        // never runs for a constructor that throws.
        EVP_CIPHER_CTX_free(m_ctx);
        throw AppError("AES-CTR initialisation failed");
    }
}

CtrCipher::~CtrCipher() { EVP_CIPHER_CTX_free(m_ctx); }

void CtrCipher::apply(char* data, qsizetype size)
{
    auto* bytes = reinterpret_cast<unsigned char*>(data);
    while (size > 0) {
        // EVP takes an int length.
        const int step = int(std::min<qsizetype>(size, 1 << 30));
        int written = 0;
        if (EVP_EncryptUpdate(m_ctx, bytes, &written, bytes, step) != 1 || written != step)
            throw AppError("AES-CTR decryption failed");
        bytes += step;
        size -= step;
    }
}

QByteArray CtrCipher::apply(QByteArray data)
{
    // `data` is a by-value copy, so the caller's array is left as it was; the keystream is XORed
    // into this copy in place.
    apply(data.data(), data.size());
    return data;
}

std::optional<quint64> segmentNumber(const QString& nameOrUrl)
{
    // "\z": the end of the text only, not before a final line break.
    static const QRegularExpression pattern(QStringLiteral("___(\\d+)\\.\\w+(\\?|\\z)"));
    const QRegularExpressionMatch match = pattern.match(nameOrUrl);
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    // Leading zeros are accepted ("seg___007.ts" gives 7); digits beyond the signed 64-bit range
    // make toLongLong fail.
    const qint64 value = match.capturedView(1).toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return quint64(value);
}

QByteArray segmentIv(const QString& nameOrUrl, const QByteArray& iv)
{
    const std::optional<quint64> number = segmentNumber(nameOrUrl);
    if (!number)
        return iv;
    if (iv.size() < 8)
        throw FormatError(QStringLiteral("Invalid IV length: %1 bytes (at least 8 for a segment)").arg(iv.size()));
    // Example: segment 12 gives IV bytes 0..7 followed by 00 00 00 00 00 00 00 0C, so any IV of 8
    // bytes or more yields a 16-byte block.
    QByteArray block = iv.first(8);
    for (int shift = 56; shift >= 0; shift -= 8)
        block.append(char((*number >> shift) & 0xff));
    return block;
}

QByteArray counterAt(const QByteArray& iv, qint64 offset)
{
    QByteArray block = iv;
    // A shorter IV is zero-padded to 16 bytes first, the same padding CtrCipher applies.
    if (block.size() < 16)
        block.append(QByteArray(16 - block.size(), '\0'));
    // Offset 40 gives add = 2: a last byte of 0xFF becomes 0x01 and carries 1 into byte 14, and
    // the next byte of `add` joins that carry.
    quint64 add = quint64(offset / 16);
    // Add to bytes 15..8 with carries; what would carry into byte 7 is dropped.
    for (int i = 15; i >= 8 && add != 0; --i) {
        const quint64 sum = quint64(static_cast<unsigned char>(block[i])) + (add & 0xff);
        block[i] = char(sum & 0xff);
        add = (add >> 8) + (sum >> 8);
    }
    return block;
}

QByteArray hexToBytes(const QString& hex)
{
    if (hex.size() % 2 != 0)
        throw FormatError(QStringLiteral("Invalid hex text: odd length %1").arg(hex.size()));
    auto digit = [](QChar c) -> int {
        const char16_t u = c.unicode();
        if (u >= '0' && u <= '9')
            return u - '0';
        if (u >= 'a' && u <= 'f')
            return u - 'a' + 10;
        if (u >= 'A' && u <= 'F')
            return u - 'A' + 10;
        return -1;
    };
    QByteArray out;
    out.reserve(hex.size() / 2);
    for (qsizetype i = 0; i < hex.size(); i += 2) {
        const int high = digit(hex[i]);
        const int low = digit(hex[i + 1]);
        if (high < 0 || low < 0)
            throw FormatError(QStringLiteral("Invalid hex text: not a hexadecimal pair at position %1").arg(i));
        out.append(char(high * 16 + low));
    }
    return out;
}

QString StreamSessions::initStream(const QString& assetId, const QString& keyHex, const QString& ivHex)
{
    // Both hex strings are parsed before anything is inserted, so a FormatError leaves the table
    // unchanged; the key length is checked only when a CtrCipher is later built from it.
    Session session {hexToBytes(keyHex), hexToBytes(ivHex)};
    const QString streamId = assetId + u'_' + QString::fromLatin1(randomHexToken(16));
    m_sessions.insert(streamId, std::move(session));
    return streamId;
}

void StreamSessions::disposeStream(const QString& streamId) { m_sessions.remove(streamId); }

void StreamSessions::disposeAll() { m_sessions.clear(); }

const StreamSessions::Session* StreamSessions::find(const QString& streamId) const
{
    const auto it = m_sessions.constFind(streamId);
    // The pointer refers into the hash and stays usable only until the table is changed.
    return it == m_sessions.cend() ? nullptr : &*it;
}

bool StreamSessions::hasSession(const QString& streamId) const { return find(streamId) != nullptr; }

int StreamSessions::sessionCount() const { return int(m_sessions.size()); }

QByteArray StreamSessions::decryptSegment(const QString& streamId, const QByteArray& data,
                                          const std::optional<QString>& name) const
{
    const Session* it = find(streamId);
    if (!it)
        throw StateError(QStringLiteral("No active stream session for streamId: ") + streamId);
    // A name without a segment number also ends at the session IV, through segmentIv.
    const QByteArray counter = name ? segmentIv(*name, it->iv) : it->iv;
    CtrCipher cipher(it->key, counter);
    return cipher.apply(data);
}

std::unique_ptr<CtrCipher> StreamSessions::cipherAt(const QString& streamId, qint64 offset) const
{
    const Session* it = find(streamId);
    if (!it)
        return nullptr;
    // The counter points at the start of the offset's 16-byte block; the first offset % 16
    // keystream bytes of that block are not skipped here.
    return std::make_unique<CtrCipher>(it->key, counterAt(it->iv, offset));
}

}  // namespace appshell
