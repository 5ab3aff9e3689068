/*
 * Tests extractZip on archives made in memory by buildZip, checking both the returned counts and
 * what actually lands on disk. Entries must land under the destination in archive order, while
 * entries aiming outside it are either listed as skipped or, with the refuse option, stop
 * extraction with RefusedPathError. Unreadable or corrupt archives must raise FormatError, and the
 * size and entry-count limits must stop an archive before any file is written. filesBelow lists
 * the result tree and fileText reads single files back.
 */
#include "common/errors.h"
#include "common/zip_extract.h"
#include "support/zip_builder.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace appshell;
using appshell::test::buildZip;
using appshell::test::ZipEntry;

namespace {
QByteArray fileText(const QString& path)
{
    QFile file(path);
    // The "<missing>" text makes an absent file fail as a visible mismatch rather than as an empty
    // match.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Every file below `root`, relative, sorted.
QStringList filesBelow(const QString& root)
{
    QStringList out;
    // Hidden files are included so dot files are not overlooked; only files are listed, so empty
    // folders such as assets do not show up.
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(root).relativeFilePath(it.next());
    out.sort();
    return out;
}
}  // namespace

// The pre-existing css file is longer than the new content, so reading back exactly "body{}" shows
// it was replaced and truncated.
TEST(ZipExtract, WritesFilesAndFoldersInArchiveOrder)
{
    QTemporaryDir dir;
    const QString dest = dir.filePath("out");
    QDir().mkpath(dest + "/css");
    QFile old(dest + "/css/site.css");
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old content that is longer than the new one");
    old.close();

    // Only "assets/" is a folder entry, hence directories 1; folders made for deep/a/b are not
    // counted, and "./dot/../plain.txt" lands as plain.txt.
    const QByteArray zip = buildZip({{"index.html", "<html>"},
                                     {"assets/", {}},
                                     {"css/site.css", "body{}"},
                                     {"deep/a/b/c.js", "x"},
                                     {"empty.txt", {}},
                                     {"./dot/../plain.txt", "p"}});
    const ZipExtractResult result = extractZip(zip, dest, {});
    EXPECT_EQ(result.files, 5);
    EXPECT_EQ(result.directories, 1);
    EXPECT_TRUE(result.skipped.isEmpty());
    EXPECT_EQ(filesBelow(dest),
              (QStringList {"css/site.css", "deep/a/b/c.js", "empty.txt", "index.html", "plain.txt"}));
    EXPECT_EQ(fileText(dest + "/css/site.css"), "body{}");
    EXPECT_EQ(fileText(dest + "/empty.txt"), "");
    EXPECT_TRUE(QFileInfo(dest + "/assets").isDir());
}

TEST(ZipExtract, OutsideEntriesAreSkippedOrRefused)
{
    QTemporaryDir dir;
    const QString dest = dir.filePath("inner/out");
    QDir().mkpath(dest);
    const QString absoluteTarget = dir.filePath("absolute.txt");
    // The absolute entry points at a real path in the temporary folder, so any write there would
    // show up in the listing.
    const std::vector<ZipEntry> entries {{"good.txt", "g"},
                                         {"../escaped.txt", "e"},
                                         {"sub/../../escaped2.txt", "e"},
                                         {"sub\\..\\..\\escaped3.txt", "e"},
                                         {"C:/escaped4.txt", "e"},
                                         {absoluteTarget, "a"},
                                         {"sub/after.txt", "s"}};
    const QByteArray zip = buildZip(entries);

    const ZipExtractResult result = extractZip(zip, dest, {});
    // Two files: good.txt and sub/after.txt, so skipping does not stop later entries; skipped
    // keeps each name as written in the archive.
    EXPECT_EQ(result.files, 2);
    EXPECT_EQ(result.skipped, (QStringList {"../escaped.txt", "sub/../../escaped2.txt", "sub\\..\\..\\escaped3.txt",
                                            "C:/escaped4.txt", absoluteTarget}));
    // Listing the whole temporary folder catches files written beside or above the destination.
    EXPECT_EQ(filesBelow(dir.path()), (QStringList {"inner/out/good.txt", "inner/out/sub/after.txt"}));

    ZipExtractOptions refuse;
    refuse.outsideEntry = ZipExtractOptions::OutsideEntry::refuse;
    const QString dest2 = dir.filePath("inner/out2");
    QDir().mkpath(dest2);
    // In refuse mode the throw comes at the first outside entry: good.txt, earlier in the archive,
    // is already written and sub/after.txt is not.
    EXPECT_THROW(extractZip(zip, dest2, refuse), RefusedPathError);
    EXPECT_EQ(filesBelow(dest2), QStringList {"good.txt"});
    EXPECT_FALSE(QFile::exists(dir.filePath("inner/escaped.txt")));
    EXPECT_FALSE(QFile::exists(absoluteTarget));
}

TEST(ZipExtract, UnreadableArchivesWriteNothing)
{
    // 5,000 bytes make the archive large enough that the truncated cuts fall in real data.
    const QByteArray good = buildZip({{"index.html", QByteArray(5000, 'x')}, {"b.txt", "b"}});
    const std::pair<const char*, QByteArray> cases[] = {
        {"empty", QByteArray()},
        {"text", QByteArray("<html>not a zip</html>")},
        {"truncated", good.left(good.size() - 30)},
        {"first half", good.left(good.size() / 2)},
    };
    for (const auto& [label, bytes] : cases) {
        // A fresh folder per case, so a file left by one case cannot hide another's.
        QTemporaryDir dir;
        EXPECT_THROW(extractZip(bytes, dir.path(), {}), FormatError) << label;
        EXPECT_TRUE(filesBelow(dir.path()).isEmpty()) << label;
    }
}

TEST(ZipExtract, CorruptEntryDataFails)
{
    // 40,000 bytes in two runs, deflated so the flipped bytes corrupt compressed data rather than
    // stored text.
    QByteArray zip =
        buildZip({{"a.txt", QByteArray(20000, 'a') + QByteArray(20000, 'b')}}, test::ZipCompression::deflate);
    // Flip bytes inside the compressed data (after the 30-byte local header and the name).
    for (int i = 40; i < 60; ++i)
        zip[i] = char(zip[i] ^ 0x5A);
    QTemporaryDir dir;
    EXPECT_THROW(extractZip(zip, dir.path(), {}), FormatError);
}

TEST(ZipExtract, LimitsStopZipBombsBeforeWriting)
{
    // 32 MiB of zeros deflate to a few hundred KiB.
    const QByteArray bomb = buildZip({{"small.txt", "s"}, {"zeros.bin", QByteArray(32 << 20, '\0')}});
    ASSERT_LT(bomb.size(), 1 << 20);
    ZipExtractOptions limits;
    // 8 << 20 is 8,388,608, the number the expected message quotes.
    limits.maxTotalBytes = 8 << 20;
    QTemporaryDir dir;
    try {
        extractZip(bomb, dir.path(), limits);
        FAIL() << "no error";
    } catch (const FormatError& e) {
        EXPECT_STREQ(e.what(), "Zip archive unpacks to more than the limit of 8388608 bytes");
    }
    // small.txt comes first and still is not written, so the size limit is checked before any
    // entry is extracted.
    EXPECT_TRUE(filesBelow(dir.path()).isEmpty());

    std::vector<ZipEntry> many;
    // Eleven one-byte entries, one more than maxEntries allows.
    for (int i = 0; i < 11; ++i)
        many.push_back({QString("f%1").arg(i), "x"});
    limits.maxEntries = 10;
    EXPECT_THROW(extractZip(buildZip(many), dir.path(), limits), FormatError);
    EXPECT_TRUE(filesBelow(dir.path()).isEmpty());
}
