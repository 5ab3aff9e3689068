/*
 * Qt's abort-on-error decoding: one bad character makes the whole text nullopt.
 */
#include "common/base64.h"

namespace appshell {

std::optional<QByteArray> fromBase64Strict(const QByteArray& base64)
{
    auto decoded = QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return std::move(*decoded);
}

}  // namespace appshell
