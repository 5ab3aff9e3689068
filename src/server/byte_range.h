// The "range" request header: one byte range of a resource of known size.
#pragma once

#include <QByteArrayView>
#include <QtGlobal>
#include <optional>

namespace appshell {

struct RangeDecision {
    enum class Kind {
        whole,          // no usable range header: 200 with the whole resource
        partial,        // 206 with bytes first..last
        unsatisfiable,  // 416 with "content-range: bytes */size"
    };
    Kind kind = Kind::whole;
    qint64 first = 0;  // inclusive
    qint64 last = -1;  // inclusive

    qint64 length() const { return last - first + 1; }
};

// How a route treats range headers it cannot use.
enum class RangePolicy {
    // Plain file routes: more than one range is unsatisfiable, and a position that is not a
    // decimal number throws FormatError (the caller answers 500).
    strict,
    // The decrypting route: more than one range serves the whole stream, and a position that is
    // not a number makes the range unsatisfiable.
    lenient,
};

// `header` is the raw header value (nullopt when absent). Headers that do not start with
// "bytes=" are ignored. A suffix range "bytes=-N" means the last N bytes, and a last position
// at or past the end is clamped to the end, as HTTP clients expect.
RangeDecision decideRange(std::optional<QByteArrayView> header, qint64 size, RangePolicy policy);

}  // namespace appshell
