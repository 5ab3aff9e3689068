// libFuzzer target: the range rules on their own, with any header value and any resource size.
// The first eight bytes choose the size; the rest is the header value.
#include "common/errors.h"
#include "server/byte_range.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace appshell;

namespace {
void check(bool condition)
{
    if (!condition)
        std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < sizeof(uint64_t))
        return 0;
    uint64_t raw = 0;
    std::memcpy(&raw, data, sizeof raw);
    // Sizes from 0 to 2^62: small ones are the interesting edge, large ones test overflow.
    const qint64 resourceSize = (raw & 1) ? qint64(raw >> 2) : qint64((raw >> 1) % 4096);
    const QByteArrayView header(reinterpret_cast<const char*>(data) + sizeof raw, qsizetype(size - sizeof raw));

    for (RangePolicy policy : {RangePolicy::strict, RangePolicy::lenient}) {
        RangeDecision decision;
        try {
            decision = decideRange(header, resourceSize, policy);
        } catch (const FormatError&) {
            // Only plain file routes reject a position that is not a number.
            check(policy == RangePolicy::strict);
            continue;
        }
        switch (decision.kind) {
        case RangeDecision::Kind::partial:
            check(decision.first >= 0);
            check(decision.first <= decision.last);
            check(decision.last < resourceSize);
            check(decision.length() >= 1 && decision.length() <= resourceSize);
            break;
        case RangeDecision::Kind::whole:
        case RangeDecision::Kind::unsatisfiable: break;
        }
        // A header that is not a bytes range is never used.
        if (!header.startsWith("bytes="))
            check(decision.kind == RangeDecision::Kind::whole);
    }
    // No header: always the whole resource.
    check(decideRange(std::nullopt, resourceSize, RangePolicy::strict).kind == RangeDecision::Kind::whole);
    return 0;
}
