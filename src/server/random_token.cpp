/*
 * Draws bytes from OpenSSL's generator and hex-encodes them, and compares tokens with
 * CRYPTO_memcmp once their lengths agree.
 */
#include "server/random_token.h"

#include "common/errors.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace appshell {

QByteArray randomHexToken(int bytes)
{
    QByteArray raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), bytes) != 1)
        throw AppError("The system's random generator failed");
    // Two hex characters per byte: 16 bytes give 32 characters.
    return raw.toHex();
}

bool equalInConstantTime(QByteArrayView a, QByteArrayView b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), size_t(a.size())) == 0;
}

}  // namespace appshell
