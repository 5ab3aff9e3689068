#include "ui/file_save_dialog.h"

#include <QCoro/QCoroSignal>
#include <QFileDialog>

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
    // The name is only the initial text of the name field. A separator in it would make the
    // dialog change folders, so it stays out of the way; nothing else in the name has meaning.
    QString name = suggestedName;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    dialog->selectFile(name);
    dialog->setWindowModality(m_parent ? Qt::WindowModal : Qt::ApplicationModal);
    m_open = dialog;
    dialog->open();

    const int result = co_await qCoro(dialog.data(), &QFileDialog::finished);
    if (!dialog)
        co_return std::nullopt;
    const QStringList chosen = dialog->selectedFiles();
    dialog->deleteLater();
    if (result != QDialog::Accepted || chosen.isEmpty() || chosen.first().isEmpty())
        co_return std::nullopt;
    co_return chosen.first();
}

}  // namespace appshell
