// Putting a freshly written folder in place of an old one in one step, so that a reader never
// sees a half-written folder or no folder at all.
#pragma once

#include <QString>

namespace appshell {

// Moves `staged` to `target`. When `target` exists, the two are exchanged atomically where the
// file system allows it (otherwise the old folder is first renamed aside); either way the old
// content ends up at `staged`'s path and the caller removes it. Returns true when an old folder
// now sits at `staged`. Both paths must be on one file system. Throws IoError.
bool swapInDirectory(const QString& staged, const QString& target);

}  // namespace appshell
