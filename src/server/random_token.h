// Unguessable identifiers for the local server: the per-run path secret and stream ids.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace appshell {

// `bytes` bytes from the operating system's cryptographic generator, as lower-case hex. Throws
// AppError when the generator fails; a predictable value is never given instead.
QByteArray randomHexToken(int bytes);

// Whether `a` equals `b`, in a time that depends on their lengths only, not on where they
// first differ.
bool equalInConstantTime(QByteArrayView a, QByteArrayView b);

}  // namespace appshell
