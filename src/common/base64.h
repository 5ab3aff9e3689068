// Base64 decoding for data that must be exactly right: keys, signatures, file contents the page
// sends. Qt's default decoder skips what it does not understand, which would turn a damaged
// text into different bytes without a word.
#pragma once

#include <QByteArray>
#include <optional>

namespace appshell {

// The bytes of standard Base64 text (the "+/" alphabet), or nullopt as soon as the text holds
// anything else: a character outside the alphabet, white space, padding where it does not belong.
// Padding may be left out. A caller that accepts surrounding white space trims first.
std::optional<QByteArray> fromBase64Strict(const QByteArray& base64);

}  // namespace appshell
