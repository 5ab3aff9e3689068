#include "common/base64.h"
#include "support/test_support.h"

using namespace appshell;

TEST(Base64, StrictDecodingRefusesWhatTheLenientDecoderWouldSkip)
{
    using R = std::optional<QByteArray>;
    const std::pair<QByteArray, R> rows[] = {
        {"aGVsbG8=", QByteArray("hello")},
        {"aGVsbG8", QByteArray("hello")},  // padding may be left out
        {"+/8=", QByteArray("\xfb\xff")},
        {"", QByteArray()},
        {"aGVs bG8=", std::nullopt},   // white space inside
        {"aGVsbG8=\n", std::nullopt},  // or after: callers that allow it trim
        {"aGVsbG8==", std::nullopt},   // too much padding
        {"aGk=aGk=", std::nullopt},    // padding in the middle
        {"-_8=", std::nullopt},        // the URL alphabet
        {"not base64!", std::nullopt},
    };
    for (const auto& [text, expected] : rows)
        EXPECT_EQ(fromBase64Strict(text), expected) << text.toStdString();
}
