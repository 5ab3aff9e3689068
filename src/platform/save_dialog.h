// Asks the user where to save a file ("Save As"). The window's implementation is a native file
// dialog (src/app/file_save_dialog.h); without a window there is none.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <memory>
#include <optional>

namespace appshell {

class SaveDialog {
public:
    virtual ~SaveDialog() = default;

    // Shows the dialog with `suggestedName` as the initial file name (shown as it is: it is
    // data, never interpreted) and the filters "PDF files (*.pdf)" and "All files (*)". Gives the
    // chosen full path, or nullopt when the user cancels. Throws when no dialog can be shown.
    virtual QCoro::Task<std::optional<QString>> askSavePath(QString suggestedName) = 0;

    // One that fails with "Save As dialog not available": the headless tools' dialog.
    static std::unique_ptr<SaveDialog> unavailable();
};

}  // namespace appshell
