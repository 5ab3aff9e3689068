// libFuzzer target: the request-head reader and the range rules must take any bytes without
// crashing, reading out of bounds or breaking their invariants.
#include "common/errors.h"
#include "server/byte_range.h"
#include "server/http_request.h"

#include <QString>
#include <cstdint>
#include <cstdlib>
#include <limits>

using namespace appshell;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// Runs decideRange under both policies for one header and size. Only the strict policy may throw
// FormatError. A partial decision must name an inclusive span inside the resource: first at least
// 0, first not after last, and last below size. With size 0 no partial decision can pass, since
// last would have to be below 0.
void checkRange(std::optional<QByteArrayView> header, qint64 size)
{
    for (RangePolicy policy : {RangePolicy::strict, RangePolicy::lenient}) {
        RangeDecision decision;
        try {
            decision = decideRange(header, size, policy);
        } catch (const FormatError&) {
            check(policy == RangePolicy::strict);
            continue;
        }
        if (decision.kind == RangeDecision::Kind::partial) {
            check(decision.first >= 0);
            check(decision.first <= decision.last);
            check(decision.last < size);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArrayView input(reinterpret_cast<const char*>(data), qsizetype(size));

    ServerRequest request;
    qsizetype consumed = 0;
    // Only a complete head is checked further. consumed must lie within both the input and
    // maxHeadSize, and the path must already have had its query split off.
    const HttpRequestReader::Result result = HttpRequestReader::read(input, request, consumed);
    if (result == HttpRequestReader::Result::complete) {
        check(consumed > 0 && consumed <= input.size());
        check(consumed <= HttpRequestReader::maxHeadSize);
        check(request.path.startsWith('/') || request.path == "*");
        check(!request.path.contains('?'));
        (void)request.queryParameter(QStringLiteral("sid"));
        (void)request.queryParameter(QStringLiteral("p"));
        // The parsed Range header, present or absent, is tried against an empty, a one-byte and a
        // 1000-byte resource.
        for (qint64 fileSize : {qint64(0), qint64(1), qint64(1000)})
            checkRange(request.header("range"), fileSize);
    }

    // The raw input as a range header value, against a few sizes.
    for (qint64 fileSize : {qint64(0), qint64(17), qint64(1) << 40, std::numeric_limits<qint64>::max()})
        checkRange(input, fileSize);
    return 0;
}
