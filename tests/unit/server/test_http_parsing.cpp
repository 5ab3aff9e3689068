// The request reader, the range rules and the content types, without sockets.
#include "common/errors.h"
#include "server/byte_range.h"
#include "server/http_request.h"
#include "server/mime_types.h"

#include <gtest/gtest.h>

using namespace appshell;

namespace {

// Forwards to HttpRequestReader::read; `consumed` receives how many bytes the head took, so any
// bytes after it (a pipelined request) stay unread in the caller's buffer.
HttpRequestReader::Result readHead(const QByteArray& raw, ServerRequest& request, qsizetype& consumed)
{
    return HttpRequestReader::read(raw, request, consumed);
}

}  // namespace

TEST(HttpRequestReader, ReadsRequestLineHeadersAndTarget)
{
    // The leading CRLF before the request line is skipped. The Range value keeps its surrounding
    // spaces here but is expected trimmed. "X-Empty:" must come back as present but empty.
    // Trailing "GET /next" must stay past `consumed`, because reading stops at the blank line.
    const QByteArray raw =
        "\r\nGET /sdk/b1/index.html?x=1&y=a%20b HTTP/1.1\r\nHost: localhost\r\nRange:  bytes=0-9 \r\n"
        "X-Empty:\r\n\r\nGET /next";
    ServerRequest request;
    qsizetype consumed = 0;
    ASSERT_EQ(readHead(raw, request, consumed), HttpRequestReader::Result::complete);
    EXPECT_EQ(raw.mid(consumed), "GET /next");
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/sdk/b1/index.html");
    EXPECT_EQ(request.query, "x=1&y=a%20b");
    // A lowercase name finds the "Range" header, so lookup ignores case; value_or("?") tells an
    // absent header apart from an empty one.
    EXPECT_EQ(request.header("range").value_or("?"), "bytes=0-9");
    EXPECT_EQ(request.header("x-empty").value_or("?"), "");
    EXPECT_FALSE(request.header("accept").has_value());
    // queryParameter decodes percent escapes, so "a%20b" becomes "a b", while request.query above
    // keeps the raw, still encoded text.
    EXPECT_EQ(request.queryParameter(QStringLiteral("y")).value_or(QString()), QStringLiteral("a b"));
    EXPECT_FALSE(request.queryParameter(QStringLiteral("z")).has_value());
    // An HTTP/1.1 head with no Connection header defaults to keep-alive.
    EXPECT_TRUE(request.keepAlive);
}

TEST(HttpRequestReader, TargetForms)
{
    struct Case {
        QByteArray target;
        QByteArray path;
        QByteArray query;
    };
    const Case cases[] = {
        {"/a/b", "/a/b", ""},
        {"/a?", "/a", ""},
        {"/a#frag", "/a", ""},
        {"https://localhost:4443/downloaded-files/x?sid=1", "/downloaded-files/x", "sid=1"},
        {"http://localhost:4443", "/", ""},
        {"HTTP://localhost?sid=2", "/", "sid=2"},
        {"*", "*", ""},
    };
    for (const Case& c : cases) {
        ServerRequest request;
        qsizetype consumed = 0;
        // Each target sits in a minimal complete head, so only target handling varies between
        // cases.
        ASSERT_EQ(readHead("OPTIONS " + c.target + " HTTP/1.1\r\n\r\n", request, consumed),
                  HttpRequestReader::Result::complete)
            << c.target.constData();
        EXPECT_EQ(request.path, c.path) << c.target.constData();
        EXPECT_EQ(request.query, c.query) << c.target.constData();
    }
}

TEST(HttpRequestReader, ConnectionPersistence)
{
    struct Case {
        QByteArray head;
        bool keepAlive;
    };
    // Connection tokens match regardless of case and are found inside a list ("upgrade, close").
    // HTTP/1.0 closes unless it asks for Keep-Alive. Content-Length 0 keeps the connection, while
    // a nonzero length or chunked encoding does not.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nConnection: Close\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nConnection: upgrade, close\r\n\r\n", false},
        {"GET / HTTP/1.0\r\n\r\n", false},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
        // A body the server does not read would be taken for the next request.
        {"GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        ServerRequest request;
        qsizetype consumed = 0;
        ASSERT_EQ(readHead(c.head, request, consumed), HttpRequestReader::Result::complete) << c.head.constData();
        EXPECT_EQ(request.keepAlive, c.keepAlive) << c.head.constData();
    }
}

TEST(HttpRequestReader, RejectsMalformedHeads)
{
    using R = HttpRequestReader::Result;
    struct Case {
        QByteArray raw;
        R result;
    };
    // A head without its closing blank line is needMore, not malformed. The request line needs
    // exactly three parts separated by single spaces, a token method, and a target that is
    // origin-form, absolute or "*", without control or non-ASCII bytes. Header names must be
    // non-empty with no spaces and a colon. Folded lines, NUL in values and non-digit
    // Content-Length are rejected. Only "HTTP/" counts; versions other than 1.0 and 1.1 get
    // versionUnsupported, a result separate from malformed.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n", R::needMore},
        {"GET / HTTP/1.1\r\n\r\n", R::complete},
        {"GET /  HTTP/1.1\r\n\r\n", R::malformed},
        {"GET / HTTP/1.1 x\r\n\r\n", R::malformed},
        {"GET /\r\n\r\n", R::malformed},
        {"G(T / HTTP/1.1\r\n\r\n", R::malformed},
        {"GET relative HTTP/1.1\r\n\r\n", R::malformed},
        {"GET /a\x01 HTTP/1.1\r\n\r\n", R::malformed},
        {"GET /\xc3\xa9 HTTP/1.1\r\n\r\n", R::malformed},
        {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", R::malformed},
        {"GET / HTTP/1.1\r\n: x\r\n\r\n", R::malformed},
        {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", R::malformed},
        {"GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", R::malformed},
        {QByteArray("GET / HTTP/1.1\r\nA: b") + '\0' + "c\r\n\r\n", R::malformed},
        {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", R::malformed},
        {"GET / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", R::malformed},
        {"GET / HTTPS/1.1\r\n\r\n", R::malformed},
        {"GET / HTTP/2.0\r\n\r\n", R::versionUnsupported},
        {"GET / HTTP/0.9\r\n\r\n", R::versionUnsupported},
    };
    for (const Case& c : cases) {
        ServerRequest request;
        qsizetype consumed = 0;
        // Each case gets a fresh request and counter, so nothing carries over from an earlier
        // case.
        EXPECT_EQ(readHead(c.raw, request, consumed), c.result) << c.raw.constData();
    }
}

TEST(HttpRequestReader, CapsTheHead)
{
    ServerRequest request;
    qsizetype consumed = 0;
    // The filler alone is longer than maxHeadSize by "X-Fill: " and its CRLF, so any head
    // containing it is over the cap.
    const QByteArray filler = "X-Fill: " + QByteArray(HttpRequestReader::maxHeadSize, 'a') + "\r\n";
    // Incomplete but already too long: no point in waiting for the rest.
    EXPECT_EQ(readHead("GET / HTTP/1.1\r\n" + filler, request, consumed), HttpRequestReader::Result::headTooLarge);
    // A complete head that is over the cap is still headTooLarge, not complete.
    EXPECT_EQ(readHead("GET / HTTP/1.1\r\n" + filler + "\r\n", request, consumed),
              HttpRequestReader::Result::headTooLarge);
    // Empty lines before the request count too: they would fill the buffer all the same.
    EXPECT_EQ(
        readHead(QByteArray(HttpRequestReader::maxHeadSize, '\n').replace("\n", "\r\n") + "GET / HTTP/1.1\r\n\r\n",
                 request, consumed),
        HttpRequestReader::Result::headTooLarge);
    // 100 bytes under the cap leaves room for the request line (16 bytes), "X-Fill: " (8) and the
    // remaining CRLFs (4), 28 bytes in all, so this head stays below maxHeadSize.
    const QByteArray fits =
        "GET / HTTP/1.1\r\nX-Fill: " + QByteArray(HttpRequestReader::maxHeadSize - 100, 'a') + "\r\n\r\n";
    EXPECT_EQ(readHead(fits, request, consumed), HttpRequestReader::Result::complete);
}

TEST(ByteRange, FileRouteRules)
{
    using K = RangeDecision::Kind;
    struct Case {
        const char* header;  // nullptr: no header
        K kind;
        qint64 first;
        qint64 last;
    };
    // With size 1000, the valid positions are 0 to 999.
    const qint64 size = 1000;
    // Worked cases: "bytes=-100" gives first = 1000 - 100 = 900 and last 999. "-5000" is longer
    // than the file and so covers 0-999. A last position too large for qint64 is clamped like any
    // other. A unit other than bytes is ignored (whole). A first position at or past 1000, first >
    // last, several ranges, or a missing dash give unsatisfiable under strict.
    const Case cases[] = {
        {nullptr, K::whole, 0, -1},
        {"items=0-10", K::whole, 0, -1},
        {"bytes=0-", K::partial, 0, 999},
        {"bytes=0-0", K::partial, 0, 0},
        {"bytes=10-19", K::partial, 10, 19},
        {"bytes=999-", K::partial, 999, 999},
        {"bytes= 5 - 9 ", K::partial, 5, 9},
        // Suffix ranges name the last N bytes.
        {"bytes=-100", K::partial, 900, 999},
        {"bytes=-5000", K::partial, 0, 999},
        {"bytes=-0", K::unsatisfiable, 0, -1},
        // A last position past the end is clamped to the end.
        {"bytes=500-2000", K::partial, 500, 999},
        {"bytes=0-99999999999999999999999", K::partial, 0, 999},
        {"bytes=-", K::partial, 0, 999},
        {"bytes=1000-", K::unsatisfiable, 0, -1},
        {"bytes=1000-1000", K::unsatisfiable, 0, -1},
        {"bytes=20-10", K::unsatisfiable, 0, -1},
        {"bytes=0-1,5-9", K::unsatisfiable, 0, -1},
        {"bytes=5", K::unsatisfiable, 0, -1},
        {"bytes=", K::unsatisfiable, 0, -1},
    };
    for (const Case& c : cases) {
        // nullptr becomes nullopt, meaning no Range header at all, which is different from the
        // empty "bytes=" value.
        const std::optional<QByteArrayView> header = c.header ? std::optional<QByteArrayView>(c.header) : std::nullopt;
        const RangeDecision decision = decideRange(header, size, RangePolicy::strict);
        EXPECT_EQ(decision.kind, c.kind) << (c.header ? c.header : "(none)");
        // first and last are compared only for partial results; the 0, -1 in the other rows are
        // never checked.
        if (c.kind == K::partial) {
            EXPECT_EQ(decision.first, c.first) << c.header;
            EXPECT_EQ(decision.last, c.last) << c.header;
        }
    }
    // An empty file has no satisfiable range.
    EXPECT_EQ(decideRange(QByteArrayView("bytes=0-"), 0, RangePolicy::strict).kind, K::unsatisfiable);
    EXPECT_EQ(decideRange(QByteArrayView("bytes=-10"), 0, RangePolicy::strict).kind, K::unsatisfiable);
}

// Strict rejects positions that are not plain decimal digits (letters, "+1", "0x10") by throwing
// FormatError. Lenient turns the same headers into unsatisfiable instead.
TEST(ByteRange, NonNumericPositions)
{
    using K = RangeDecision::Kind;
    for (const char* header : {"bytes=abc-", "bytes=0-x", "bytes=-y", "bytes=+1-2", "bytes=0x10-"}) {
        EXPECT_THROW(decideRange(QByteArrayView(header), 100, RangePolicy::strict), FormatError) << header;
        EXPECT_EQ(decideRange(QByteArrayView(header), 100, RangePolicy::lenient).kind, K::unsatisfiable) << header;
    }
    // Several ranges: the decrypting route serves the whole stream.
    EXPECT_EQ(decideRange(QByteArrayView("bytes=0-1,5-9"), 100, RangePolicy::lenient).kind, K::whole);
    // "bytes=5" without a dash is unsatisfiable under strict (see above) but whole under lenient.
    EXPECT_EQ(decideRange(QByteArrayView("bytes=5"), 100, RangePolicy::lenient).kind, K::whole);
}

// Extensions match regardless of case (".M4S", ".HTML"), and only the last one counts: ".js.map"
// is JSON and ".tar.gz" is gzip. Some types carry "; charset=utf-8" (.html, .mjs, .json) while
// .map and .txt do not. A dot in a folder name, a trailing dot or no dot at all falls back to
// octet-stream.
TEST(MimeTypes, ByExtension)
{
    const std::pair<const char*, const char*> cases[] = {
        {"a.mp4", "video/mp4"},
        {"seg.M4S", "video/mp4"},
        {"x.ts", "video/mp2t"},
        {"song.mp3", "audio/mpeg"},
        {"song.m4a", "audio/mp4"},
        {"index.HTML", "text/html; charset=utf-8"},
        {"app.mjs", "application/javascript; charset=utf-8"},
        {"data.json", "application/json; charset=utf-8"},
        {"app.js.map", "application/json"},
        {"a.tar.gz", "application/gzip"},
        {"deck.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"font.woff2", "font/woff2"},
        {"icon.svg", "image/svg+xml"},
        {"README", "application/octet-stream"},
        {"name.", "application/octet-stream"},
        {"a.unknown", "application/octet-stream"},
        {"/dir.d/file", "application/octet-stream"},
        {"/dir.d/file.txt", "text/plain"},
    };
    // Names go in as QString via fromLatin1, and the result is compared as bytes.
    for (const auto& [name, type] : cases)
        EXPECT_EQ(mimeTypeFor(QString::fromLatin1(name)), QByteArrayView(type)) << name;
}
