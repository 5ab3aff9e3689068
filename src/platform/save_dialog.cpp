#include "platform/save_dialog.h"

#include "common/errors.h"

namespace appshell {

namespace {
class NoSaveDialog final : public SaveDialog {
public:
    QCoro::Task<std::optional<QString>> askSavePath(QString) override
    {
        throw AppError("Save As dialog not available: the shell has no window");
        co_return std::nullopt;
    }
};

SaveDialog* installed = nullptr;
}  // namespace

SaveDialog& SaveDialog::instance()
{
    if (installed)
        return *installed;
    static NoSaveDialog none;
    return none;
}

void SaveDialog::setInstance(SaveDialog* dialog) { installed = dialog; }

}  // namespace appshell
