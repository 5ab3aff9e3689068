// The window's Save As dialog, driven like a user would (offscreen, QApplication).
#include "common/download_names.h"
#include "support/test_support.h"
#include "ui/file_save_dialog.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>

using namespace appshell;
using namespace appshell::test;

namespace {
// Acts on the dialog once it is shown.
void whenShown(FileSaveDialog& saver, std::function<void(QFileDialog*)> act)
{
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, &saver, act] {
        if (QFileDialog* dialog = saver.openDialog(); dialog && dialog->isVisible()) {
            poll->stop();
            poll->deleteLater();
            act(dialog);
        }
    });
    poll->start(20);
}
}  // namespace

TEST(FileSaveDialog, StartsInTheDownloadFolderOnTheNameADownloadWouldGet)
{
    // The test's HOME is a temporary folder (main): its Downloads is empty but for one file.
    const QString downloads = userDownloadFolder();
    ASSERT_TRUE(QDir().mkpath(downloads));
    QFile existing(downloads + QStringLiteral("/taken.pdf"));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.close();

    struct Case {
        const char* suggested;
        const char* shown;
    };
    const Case cases[] = {
        // Shown as text: quotes, shell and markup characters mean nothing to a file name.
        {"report \"Q1\" $(whoami) `id`; <b>x</b> %TEMP%.pdf", "report \"Q1\" $(whoami) `id`; <b>x<_b> %TEMP%.pdf"},
        // A separator would make the dialog wander off to another folder.
        {"../../etc/passwd", "_.._etc_passwd"},
        {"taken.pdf", "taken (1).pdf"},
    };
    FileSaveDialog saver(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suggested);
        QString shownName;
        QString shownFolder;
        QStringList filters;
        whenShown(saver, [&](QFileDialog* dialog) {
            shownName = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text();
            shownFolder = dialog->directory().absolutePath();
            filters = dialog->nameFilters();
            dialog->reject();
        });
        EXPECT_EQ(run(saver.askSavePath(QString::fromUtf8(c.suggested))), std::nullopt) << "cancel gives no path";
        EXPECT_EQ(shownName, QString::fromUtf8(c.shown));
        EXPECT_EQ(shownFolder, QDir(downloads).absolutePath());
        EXPECT_EQ(filters, (QStringList {QStringLiteral("PDF files (*.pdf)"), QStringLiteral("All files (*)")}));
    }
}

TEST(FileSaveDialog, AcceptingGivesTheChosenPath)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("saved.pdf"));
    FileSaveDialog saver(nullptr);
    whenShown(saver, [&](QFileDialog* dialog) {
        // The user types the whole path into the name field and presses Save.
        dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(target);
        QMetaObject::invokeMethod(dialog, "accept");
    });
    EXPECT_EQ(run(saver.askSavePath(QStringLiteral("suggested.pdf"))), std::optional<QString>(target));
}

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The download folder is ~/Downloads when no user-dirs file names one.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
