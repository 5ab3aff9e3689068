// The window's Save As dialog, driven like a user would (offscreen, QApplication).
#include "support/test_support.h"
#include "ui/file_save_dialog.h"

#include <QApplication>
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

TEST(FileSaveDialog, ShowsTheSuggestedNameLiterallyWithTheFilters)
{
    FileSaveDialog saver(nullptr);
    const QString tricky = QStringLiteral("report \"Q1\" $(whoami) `id`; <b>x<\\b> %TEMP%.pdf");
    QString shownName;
    QStringList filters;
    whenShown(saver, [&](QFileDialog* dialog) {
        shownName = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text();
        filters = dialog->nameFilters();
        dialog->reject();
    });
    EXPECT_EQ(run(saver.askSavePath(tricky)), std::nullopt) << "cancel gives no path";
    EXPECT_EQ(shownName, tricky);

    // A file name cannot hold a folder separator; the dialog must not wander off to a folder.
    whenShown(saver, [&](QFileDialog* dialog) {
        shownName = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text();
        dialog->reject();
    });
    run(saver.askSavePath(QStringLiteral("../../etc/passwd")));
    EXPECT_EQ(shownName, QStringLiteral(".._.._etc_passwd"));
    EXPECT_EQ(filters, (QStringList {QStringLiteral("PDF files (*.pdf)"), QStringLiteral("All files (*)")}));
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
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
