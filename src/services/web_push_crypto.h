// Web Push message encryption, the receiving side: the key pair and auth secret a push
// subscription is made of, and the decryption of "aes128gcm" messages (RFC 8188 content coding
// with the keys of RFC 8291: ECDH on P-256, HKDF-SHA-256, AES-128-GCM).
//
// The private key and the auth secret are secrets: they never go into a log line or an error
// text, and the intermediate keys are wiped after use.
#pragma once

#include <QByteArray>
#include <QString>

namespace appshell::web_push {

// The largest message accepted. Push services deliver at most 4096 bytes of body; the rest is
// headroom for record framing.
inline constexpr qsizetype kMaxMessageBytes = 8192;

struct ReceiverKeys {
    QByteArray privateKey;  // P-256 scalar, 32 bytes
    QByteArray publicKey;   // uncompressed point, 65 bytes (0x04 | x | y)
    QByteArray authSecret;  // 16 random bytes
};

// A fresh key pair and auth secret. Throws AppError when OpenSSL fails.
ReceiverKeys generateReceiverKeys();

// True when the keys have the sizes above and the private key belongs to the public one.
bool keysAreValid(const ReceiverKeys& keys);

// The plaintext of an aes128gcm message sent to `keys`. Throws FormatError saying what is wrong
// (short header, sender key not on the curve, authentication failed, bad padding...). The text
// never holds key material.
QByteArray decrypt(const QByteArray& body, const ReceiverKeys& keys);

// Base64url without padding, as subscriptions carry keys; and back (nullopt-free: throws
// FormatError on anything that is not base64url).
QString toBase64Url(const QByteArray& bytes);
QByteArray fromBase64Url(const QString& text);

}  // namespace appshell::web_push
