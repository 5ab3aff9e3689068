/*
 * Tests the path helpers that decide whether a relative path stays inside a root and whether one
 * absolute path lies in another. It also tests ensurePrivateFolder, which creates folders with
 * mode 0700 or tightens an existing one, and the IoError it throws when a file stands where a
 * folder belongs. modeOf reads the permission bits back with stat so the expected modes do not
 * depend on the umask.
 */
#include "common/errors.h"
#include "common/file_util.h"
#include "common/path_util.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <sys/stat.h>

using namespace appshell;

TEST(PathUtil, ContainedSegments)
{
    using R = std::optional<QStringList>;
    // Both slash kinds separate segments; empty and "." segments vanish and ".." removes the
    // segment before it. Going above the start, a leading separator, a colon in any segment or an
    // embedded NUL yields nullopt; "..." is an ordinary name.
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
    // Example: "/a//b/./c/../d/" collapses the double slash, drops ".", lets ".." remove c and
    // drops the trailing slash, leaving "/a/b/d".
    EXPECT_EQ(normalizedAbsolute("/a//b/./c/../d/"), "/a/b/d");
    // ".." at the root stays at the root instead of failing.
    EXPECT_EQ(normalizedAbsolute("/../../x"), "/x");
    EXPECT_EQ(normalizedAbsolute("/a\\..\\b"), "/a\\..\\b");  // "\" is an ordinary character here
    EXPECT_TRUE(isSameOrInside("/a/b", "/a/b"));
    EXPECT_TRUE(isSameOrInside("/a/b/c", "/a/b"));
    // Containment compares whole segments, so "/a/bc" is not inside "/a/b" although it starts with
    // that text; the next row shows the comparison is case-sensitive.
    EXPECT_FALSE(isSameOrInside("/a/bc", "/a/b"));
    EXPECT_FALSE(isSameOrInside("/a/B/c", "/a/b"));
    EXPECT_FALSE(isSameOrInside("/a", "/a/b"));
    EXPECT_TRUE(isSameOrInside("/x", "/"));
}

namespace {
// Keeps permission and setuid/setgid/sticky bits and drops the file-type bits; on a failed stat
// the zeroed struct gives 0, next to the recorded failure.
mode_t modeOf(const QString& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode & 07777;
}
}  // namespace

TEST(FileUtil, PrivateFoldersAreMadeForTheUserAlone)
{
    QTemporaryDir tmp;
    const QString root = tmp.path();
    // Missing: every folder made on the way is 0700, whatever the umask.
    const mode_t oldMask = ::umask(022);
    EXPECT_FALSE(ensurePrivateFolder(root + "/new/data/app"));
    ::umask(oldMask);
    for (const char* made : {"/new", "/new/data", "/new/data/app"})
        EXPECT_EQ(modeOf(root + made), 0700u) << made;

    // Existing and open to others (as older versions left it): closed; already private: kept.
    ASSERT_TRUE(QDir().mkpath(root + "/old"));
    ASSERT_EQ(::chmod(QFile::encodeName(root + "/old").constData(), 0755), 0);
    // In these cases true comes only from tightening an existing folder; newly made or already
    // private folders give false.
    EXPECT_TRUE(ensurePrivateFolder(root + "/old"));
    EXPECT_EQ(modeOf(root + "/old"), 0700u);
    EXPECT_FALSE(ensurePrivateFolder(root + "/old"));
    // Only the folder itself changes, not the folders above it.
    ASSERT_EQ(::chmod(QFile::encodeName(root + "/new").constData(), 0755), 0);
    // The parent set back to 0755 stays 0755: only the target folder is checked and changed.
    EXPECT_FALSE(ensurePrivateFolder(root + "/new/data/app"));
    EXPECT_EQ(modeOf(root + "/new"), 0755u);

    // A file where a folder must be (XDG_DATA_HOME pointing at a file).
    QFile file(root + "/plain");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    try {
        ensurePrivateFolder(root + "/plain/app");
        ADD_FAILURE() << "no error for a folder below a file";
    } catch (const IoError& e) {
        // The message quotes the full requested path, followed by the system error text.
        EXPECT_EQ(QString::fromStdString(e.what()), "Cannot create folder '" + root + "/plain/app': Not a directory");
    }
    // Asking for the file itself as the folder also throws.
    EXPECT_THROW(ensurePrivateFolder(root + "/plain"), IoError);
}
