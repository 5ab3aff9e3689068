/*
 * Checks the depth cap of the JSON helpers from both sides: text built by nested() at the cap, one
 * level past it and far past it. Accepted text must survive a copy and dump back to the same
 * bytes, and refused text must end in an empty result or FormatError rather than a stack overflow.
 * parseJsonMarkingDeep is expected to keep shallow siblings and flag only the deep branch. The Qt
 * conversions, toJson and toVariant, must enforce the same cap on values built without the parser.
 */
#include "common/errors.h"
#include "common/json.h"

#include <QVariantList>
#include <gtest/gtest.h>

using namespace appshell;

namespace {
// `depth` nested arrays or objects around a number, e.g. depth 2: [[1]] or {"a":{"a":1}}.
std::string nested(int depth, bool objects)
{
    std::string text;
    // Each level adds at most six characters (five opening plus one closing), plus one for the
    // digit: depth 2 objects gives 2*6+1 = 13, the length of {"a":{"a":1}}.
    text.reserve(size_t(depth) * 6 + 1);
    for (int i = 0; i < depth; ++i)
        text += objects ? "{\"a\":" : "[";
    text += "1";
    for (int i = 0; i < depth; ++i)
        text += objects ? "}" : "]";
    return text;
}
}  // namespace

// The parser must neither recurse on deep input nor hand back a value that later recursive
// walks (copy, dump, conversion) would overflow the stack on.
TEST(JsonDepth, DocumentsDeeperThanTheCapAreRefusedWithoutCrashing)
{
    struct Row {
        const char* name;
        std::string text;
        bool accepted;
    };
    // Brackets inside a string literal are text, so the last row is accepted although it holds
    // 100,000 of them; the unclosed row must be refused without recursing once per bracket.
    const Row rows[] = {
        {"arrays at the cap", nested(kMaxJsonDepth, false), true},
        {"objects at the cap", nested(kMaxJsonDepth, true), true},
        {"arrays one past the cap", nested(kMaxJsonDepth + 1, false), false},
        {"objects one past the cap", nested(kMaxJsonDepth + 1, true), false},
        {"arrays 100,000 deep", nested(100'000, false), false},
        {"objects 100,000 deep", nested(100'000, true), false},
        {"100,000 opened, never closed", std::string(100'000, '['), false},
        {"deep inside a string is text", "[\"" + std::string(100'000, '[') + "\"]", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<Json> parsed = parseJson(row.text);
        EXPECT_EQ(parsed.has_value(), row.accepted);
        if (parsed) {
            // Only accepted values reach the copy and dump, and they are at most kMaxJsonDepth
            // deep.
            const Json copy = *parsed;  // copy and dump recurse: fine below the cap
            // Dump must reproduce the input byte for byte, which is why nested() writes no white
            // space.
            EXPECT_EQ(dumpJson(copy), row.text);
        }
    }
    try {
        parseJsonOrThrow(nested(100'000, false));
        ADD_FAILURE() << "no error";
    } catch (const FormatError& e) {
        // The message names 64 levels, so this check fails if kMaxJsonDepth changes without the
        // message.
        EXPECT_STREQ(e.what(), "JSON nested deeper than 64 levels");
    }
    // Input cut short fails with the same FormatError as input nested too deep.
    EXPECT_THROW(parseJsonOrThrow("{\"a\":"), FormatError);
}

TEST(JsonDepth, MarkingParseKeepsTheShallowPartsAndMarksTheDeepOnes)
{
    // Three elements; only the middle one carries a 100,000-deep object.
    const std::string text = "[[1,\"ok\"],[2," + nested(100'000, true) + "],[3,{\"x\":[]}]]";
    // With limit 4 the third element still fits: outer array 1, [3,...] 2, the object 3, its empty
    // array 4.
    const std::optional<Json> parsed = parseJsonMarkingDeep(text, 4);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 3u);
    EXPECT_FALSE(holdsTooDeepValue((*parsed)[0]));
    EXPECT_TRUE(holdsTooDeepValue((*parsed)[1]));
    // The marked element keeps its shallow first item, 2.
    EXPECT_EQ((*parsed)[1][0], 2);
    EXPECT_FALSE(holdsTooDeepValue((*parsed)[2]));
    EXPECT_EQ(dumpJson((*parsed)[2]), "[3,{\"x\":[]}]");
    // Incomplete input yields no value at all, not a partly marked one.
    EXPECT_FALSE(parseJsonMarkingDeep("[1,", 4));
}

TEST(JsonDepth, QtConversionsRefuseValuesDeeperThanTheCap)
{
    // Wraps 1 in `depth` single-element QVariantLists, so depth 2 dumps as [[1]].
    const auto deepVariant = [](int depth) {
        QVariant value = 1;
        for (int i = 0; i < depth; ++i)
            value = QVariantList {value};
        return value;
    };
    EXPECT_EQ(dumpJson(toJson(deepVariant(kMaxJsonDepth))), nested(kMaxJsonDepth, false));
    EXPECT_THROW(toJson(deepVariant(kMaxJsonDepth + 1)), FormatError);
    // 5,000 levels must throw, not overflow the stack during conversion.
    EXPECT_THROW(toJson(deepVariant(5'000)), FormatError);

    // Built directly rather than parsed, so toVariant has to check depth itself.
    Json deep = 1;
    for (int i = 0; i < kMaxJsonDepth + 1; ++i)
        deep = Json::array({std::move(deep)});
    EXPECT_THROW(toVariant(deep), FormatError);
    // An object chain at the cap converts to QVariant and back to an equal Json.
    EXPECT_EQ(toJson(toVariant((*parseJson(nested(kMaxJsonDepth, true))))), *parseJson(nested(kMaxJsonDepth, true)));
}
