// Stream sessions: AES keys that the page hands over for encrypted media, kept in memory only
// while the session is open.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace appshell {

// AES in counter mode (SP 800-38A): the 16-byte counter block is incremented as one 128-bit
// big-endian number per block of keystream. Encryption and decryption are the same operation.
class CtrCipher {
public:
    // The key must be 16, 24 or 32 bytes; a counter block shorter than 16 bytes is padded with
    // zero bytes. Throws FormatError otherwise.
    CtrCipher(const QByteArray& key, const QByteArray& counterBlock);
    ~CtrCipher();
    CtrCipher(const CtrCipher&) = delete;
    CtrCipher& operator=(const CtrCipher&) = delete;

    // XORs the next `size` bytes of keystream into `data`.
    void apply(char* data, qsizetype size);
    QByteArray apply(QByteArray data);

private:
    EVP_CIPHER_CTX* m_ctx;
};

// The number of a media segment named like "seg___12.ts" or ".../seg___12.ts?sig=...": three
// underscores, decimal digits, a dot, word characters, then "?" or the end. nullopt when there
// is no such part or the number does not fit a signed 64-bit integer.
std::optional<quint64> segmentNumber(const QString& nameOrUrl);

// The counter block of a segment: the first 8 bytes of the session IV followed by the segment
// number as a big-endian 64-bit integer; the IV unchanged when the name carries no number.
QByteArray segmentIv(const QString& nameOrUrl, const QByteArray& iv);

// The counter block for byte `offset` of a stream: floor(offset / 16) added to the last 8 bytes
// of the IV as a big-endian number. A carry out of those 8 bytes is dropped.
QByteArray counterAt(const QByteArray& iv, qint64 offset);

// Two hexadecimal digits per byte, either case. Throws FormatError for an odd length or a pair
// that is not hexadecimal. The error text never quotes the input, which may be a key.
QByteArray hexToBytes(const QString& hex);

class StreamSessions {
public:
    struct Session {
        QByteArray key;
        QByteArray iv;
    };

    // A session ends only with DISPOSE_STREAM or with the view that opened it (disposeAll):
    // never after a time. A song or a film paused for hours must play on where it stopped.

    // streamId = assetId + "_" + 32 hexadecimal digits (128 random bits), so that an id cannot
    // be guessed from the asset and the time. Throws FormatError for bad hex, creating nothing.
    QString initStream(const QString& assetId, const QString& keyHex, const QString& ivHex);
    void disposeStream(const QString& streamId);
    // Ends every session; the view that opened them has gone.
    void disposeAll();
    bool hasSession(const QString& streamId) const;
    int sessionCount() const;

    // Decrypts a whole segment. The counter block is segmentIv(name) when a name is given, else
    // the session IV. Throws StateError when the session has gone.
    QByteArray decryptSegment(const QString& streamId, const QByteArray& data,
                              const std::optional<QString>& name) const;

    // A decryptor positioned at block floor(offset / 16) of the stream, independent of the table
    // from now on; nullptr when there is no such session.
    std::unique_ptr<CtrCipher> cipherAt(const QString& streamId, qint64 offset) const;

private:
    // The open session of that id, or nullptr.
    const Session* find(const QString& streamId) const;

    QHash<QString, Session> m_sessions;
};

}  // namespace appshell
