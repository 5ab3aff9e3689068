/*
 * Reads one "bytes=first-last" range header against a resource of known size and classifies it as
 * whole, partial or unsatisfiable. A saturating decimal reader parses each position, and the
 * policy decides whether a malformed position throws or only makes the range unsatisfiable.
 */
#include "server/byte_range.h"

#include "common/errors.h"

#include <limits>

namespace appshell {

namespace {

constexpr qint64 kHuge = std::numeric_limits<qint64>::max();

// A decimal position. Too many digits saturate: such a position is past any file, which the
// range rules below turn into a clamp (last) or a 416 (first).
std::optional<qint64> parsePosition(QByteArrayView text)
{
    text = text.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    qint64 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const int digit = c - '0';
        // Saturation is checked before multiplying, so a twenty-digit position becomes kHuge
        // instead of overflowing qint64.
        value = value > (kHuge - digit) / 10 ? kHuge : value * 10 + digit;
    }
    return value;
}

RangeDecision unsatisfiable() { return {RangeDecision::Kind::unsatisfiable, 0, -1}; }

}  // namespace

RangeDecision decideRange(std::optional<QByteArrayView> header, qint64 size, RangePolicy policy)
{
    static constexpr QByteArrayView prefix = "bytes=";
    // An absent header, or one for another unit, gives the default decision: the whole resource.
    if (!header || !header->startsWith(prefix))
        return {};
    const QByteArrayView rangeText = header->sliced(prefix.size());
    const qsizetype dash = rangeText.indexOf('-');
    // Any second dash means several ranges, as in "bytes=0-1,5-9"; a lenient route then serves the
    // whole stream.
    if (dash < 0 || rangeText.indexOf('-', dash + 1) >= 0) {
        // Not exactly two parts: several ranges, or no dash at all.
        return policy == RangePolicy::strict ? unsatisfiable() : RangeDecision {};
    }
    const QByteArrayView firstText = rangeText.first(dash);
    const QByteArrayView lastText = rangeText.sliced(dash + 1);

    auto position = [policy](QByteArrayView text) -> std::optional<qint64> {
        std::optional<qint64> value = parsePosition(text);
        // Only strict throws; a lenient route gets nullopt, which the branches below turn into
        // unsatisfiable.
        if (!value && policy == RangePolicy::strict)
            throw FormatError(QStringLiteral("Invalid range position: ") + QString::fromLatin1(text.trimmed()));
        return value;
    };

    qint64 first = 0;
    qint64 last = size - 1;
    const bool firstEmpty = firstText.trimmed().isEmpty();
    const bool lastEmpty = lastText.trimmed().isEmpty();
    if (firstEmpty && !lastEmpty) {
        // Suffix range: the last N bytes.
        const std::optional<qint64> suffix = position(lastText);
        if (!suffix || *suffix == 0)
            return unsatisfiable();
        // With size 1000, "-200" gives first 800 and last 999, while "-5000" starts at 0.
        first = *suffix >= size ? 0 : size - *suffix;
    } else {
        if (!firstEmpty) {
            const std::optional<qint64> value = position(firstText);
            if (!value)
                return unsatisfiable();
            first = *value;
        }
        if (!lastEmpty) {
            const std::optional<qint64> value = position(lastText);
            if (!value)
                return unsatisfiable();
            // With size 1000, "900-5000" is clamped to last 999.
            last = std::min(*value, size - 1);
        }
    }
    // A size of 0 leaves last at -1, so every range is refused; "bytes=1000-" on 1000 bytes fails
    // through first >= size.
    if (first < 0 || first >= size || last < first)
        return unsatisfiable();
    return {RangeDecision::Kind::partial, first, last};
}

}  // namespace appshell
