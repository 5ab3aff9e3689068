#include "ui/file_save_dialog.h"

#include "common/download_names.h"
#include "common/signal_wait.h"

#include <QFileDialog>
#include <QFileInfo>

namespace appshell {

FileSaveDialog::FileSaveDialog(QWidget* parent) : m_parent(parent) {}

QStringList FileSaveDialog::nameFilters()
{
    return {QStringLiteral("PDF files (*.pdf)"), QStringLiteral("All files (*)")};
}

QCoro::Task<std::optional<QString>> FileSaveDialog::askSavePath(QString suggestedName)
{
    QPointer<QFileDialog> dialog = new QFileDialog(m_parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilters(nameFilters());
    // The dialog starts where the browser's downloads go, on the name a download of this file
    // would get there: made safe (a separator would make the dialog change folders) and never
    // the name of a file that is there already. The user may still choose any place.
    const QString name = safeDownloadName(suggestedName);
    const QString folder = userDownloadFolder();
    if (!folder.isEmpty() && QFileInfo(folder).isDir()) {
        dialog->setDirectory(folder);
        dialog->selectFile(QFileInfo(freeDownloadPath(folder, name)).fileName());
    } else {
        dialog->selectFile(name);
    }
    dialog->setWindowModality(m_parent ? Qt::WindowModal : Qt::ApplicationModal);
    m_open = dialog;
    dialog->open();

    co_await nextSignal(dialog.data(), &QFileDialog::finished);
    if (!dialog)
        co_return std::nullopt;
    const int result = dialog->result();
    const QStringList chosen = dialog->selectedFiles();
    dialog->deleteLater();
    if (result != QDialog::Accepted || chosen.isEmpty() || chosen.first().isEmpty())
        co_return std::nullopt;
    co_return chosen.first();
}

}  // namespace appshell
