// What the user sees when the shell cannot start at all (before its window could be shown, for
// example when its data folder cannot be made): the reason, and a button that ends the process.
#pragma once

#include <QString>

namespace appshell {

// Shows a dialog with `reason`; closing it ends the event loop with exit code 1.
void showStartupFailure(const QString& reason);

}  // namespace appshell
