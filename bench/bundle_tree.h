// The folder tree that the bundle and zip benchmarks pack: bundle-like content, mostly
// incompressible (images, minified code) with some text, 2-18 KB per file in 210 folders.
#pragma once

#include <QString>

namespace appshell::bench {

// Writes `files` files below `folder` (same content for the same count); returns their bytes.
qint64 writeBundleLikeTree(const QString& folder, int files);

}  // namespace appshell::bench
