#include "common/path_util.h"
#include "support/test_support.h"

using namespace appshell;

TEST(PathUtil, ContainedSegments)
{
    using R = std::optional<QStringList>;
    const std::pair<QString, R> rows[] = {
        {"", QStringList {}},
        {"a/b", QStringList {"a", "b"}},
        {"a//./b/", QStringList {"a", "b"}},
        {"a\\b", QStringList {"a", "b"}},
        {"a/../b", QStringList {"b"}},
        {"a/..", QStringList {}},
        {"...", QStringList {"..."}},
        {"..", std::nullopt},
        {"a/../..", std::nullopt},
        {"a\\..\\..\\b", std::nullopt},
        {"/a", std::nullopt},
        {"\\a", std::nullopt},
        {"C:a", std::nullopt},
        {"a/c:/b", std::nullopt},
        {QString("a") + QChar(0) + "b", std::nullopt},
    };
    for (const auto& [input, expected] : rows)
        EXPECT_EQ(containedSegments(input), expected) << input.toStdString();
}

TEST(PathUtil, NormalizedAbsoluteAndContainment)
{
    EXPECT_EQ(normalizedAbsolute("/a//b/./c/../d/"), "/a/b/d");
    EXPECT_EQ(normalizedAbsolute("/../../x"), "/x");
    EXPECT_EQ(normalizedAbsolute("/a\\..\\b"), "/a\\..\\b");  // "\" is an ordinary character here
    EXPECT_TRUE(isSameOrInside("/a/b", "/a/b"));
    EXPECT_TRUE(isSameOrInside("/a/b/c", "/a/b"));
    EXPECT_FALSE(isSameOrInside("/a/bc", "/a/b"));
    EXPECT_FALSE(isSameOrInside("/a/B/c", "/a/b"));
    EXPECT_FALSE(isSameOrInside("/a", "/a/b"));
    EXPECT_TRUE(isSameOrInside("/x", "/"));
}
