// Names of downloaded files: what a page or a server suggests becomes a plain file name, and a
// download never takes the name of a file that is there.
#include "common/download_names.h"
#include "common/errors.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace appshell;

TEST(DownloadNames, SuggestedNamesBecomePlainFileNames)
{
    struct Case {
        const char* suggested;
        const char* safe;
    };
    const Case cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../etc/passwd", "_.._etc_passwd"},
        {"..\\..\\Windows\\win.ini", "_.._Windows_win.ini"},
        {"/etc/passwd", "_etc_passwd"},
        {".bashrc", "bashrc"},
        {"...", "download"},
        {"  . hidden.txt  ", "hidden.txt"},
        {"name.", "name"},
        {"", "download"},
        {"a\nb\tc\x7f"
         "d.txt",
         "a_b_c_d.txt"},
        {"bidi\u202Etxt.exe", "bidi_txt.exe"},
        {"Résumé 2024 — final.docx", "Résumé 2024 — final.docx"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(safeDownloadName(QString::fromUtf8(c.suggested)).toStdString(), c.safe) << c.suggested;
}

TEST(DownloadNames, LongNamesAreCutBeforeTheirExtensionOnACharacterBoundary)
{
    struct Case {
        QString suggested;
        QString extension;
    };
    const Case cases[] = {
        {QString(300, u'a') + QStringLiteral(".pdf"), QStringLiteral(".pdf")},
        {QString(150, QChar(0x00E9)) + QStringLiteral(".txt"), QStringLiteral(".txt")},  // 2 bytes each
        {QString::fromUtf8("\xF0\x9F\x93\x84").repeated(80) + QStringLiteral(".md"), QStringLiteral(".md")},  // 4 bytes
        {QString(300, u'b'), QString()},
    };
    for (const Case& c : cases) {
        const QString safe = safeDownloadName(c.suggested);
        SCOPED_TRACE(safe.toStdString());
        EXPECT_LE(safe.toUtf8().size(), kMaxDownloadNameBytes);
        EXPECT_GT(safe.toUtf8().size(), kMaxDownloadNameBytes - 4) << "cut by more than one character";
        EXPECT_TRUE(safe.endsWith(c.extension));
        EXPECT_TRUE(c.suggested.startsWith(safe.left(safe.size() - c.extension.size())));
        EXPECT_FALSE(safe.toUtf8().contains("\xEF\xBF\xBD")) << "a character was cut in half";
    }
}

TEST(DownloadNames, AFreeNameNeverTakesAnExistingFileOrAReservedOne)
{
    QTemporaryDir dir;
    const auto touch = [&](const QString& name) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    };
    const auto name = [](const QString& path) { return path.section(u'/', -1); };

    EXPECT_EQ(name(freeDownloadPath(dir.path(), QStringLiteral("report.pdf"))), QStringLiteral("report.pdf"));
    touch(QStringLiteral("report.pdf"));
    EXPECT_EQ(name(freeDownloadPath(dir.path(), QStringLiteral("report.pdf"))), QStringLiteral("report (1).pdf"));
    touch(QStringLiteral("report (1).pdf"));
    const QSet<QString> reserved {dir.filePath(QStringLiteral("report (2).pdf"))};
    EXPECT_EQ(name(freeDownloadPath(dir.path(), QStringLiteral("report.pdf"), reserved)),
              QStringLiteral("report (3).pdf"));

    // No extension, a double one (the number goes before the last), a link that points nowhere.
    touch(QStringLiteral("README"));
    EXPECT_EQ(name(freeDownloadPath(dir.path(), QStringLiteral("README"))), QStringLiteral("README (1)"));
    touch(QStringLiteral("data.tar.gz"));
    EXPECT_EQ(name(freeDownloadPath(dir.path(), QStringLiteral("data.tar.gz"))), QStringLiteral("data.tar (1).gz"));
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("nowhere")), dir.filePath(QStringLiteral("link.txt"))));
    EXPECT_EQ(name(freeDownloadPath(dir.path(), QStringLiteral("link.txt"))), QStringLiteral("link (1).txt"));
}
