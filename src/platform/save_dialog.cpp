/*
 * Provides the windowless SaveDialog: every Save As request fails with an AppError instead of
 * showing a dialog.
 */
#include "platform/save_dialog.h"

#include "common/errors.h"

namespace appshell {

namespace {
class NoSaveDialog final : public SaveDialog {
public:
    QCoro::Task<std::optional<QString>> askSavePath(QString) override
    {
        throw AppError("Save As dialog not available: the shell has no window");
        // The co_return makes this a coroutine, so the error reaches whoever awaits the task.
        co_return std::nullopt;
    }
};
}  // namespace

std::unique_ptr<SaveDialog> SaveDialog::unavailable() { return std::make_unique<NoSaveDialog>(); }

}  // namespace appshell
