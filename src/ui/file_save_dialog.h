// The Save As dialog of the shell window: Qt's file dialog, shown window-modal without
// blocking the event loop.
#pragma once

#include "platform/save_dialog.h"

#include <QFileDialog>
#include <QPointer>
#include <QStringList>

namespace appshell {

class FileSaveDialog final : public SaveDialog {
public:
    // `parent` is the window the dialog belongs to (may be null).
    explicit FileSaveDialog(QWidget* parent);

    QCoro::Task<std::optional<QString>> askSavePath(QString suggestedName) override;

    // "PDF files (*.pdf)" and "All files (*)".
    static QStringList nameFilters();
    // The dialog being shown, for tests that answer it.
    QFileDialog* openDialog() const { return m_open; }

private:
    QPointer<QWidget> m_parent;
    QPointer<QFileDialog> m_open;
};

}  // namespace appshell
