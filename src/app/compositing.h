// How the window composes the web view's frames: through the GPU (Qt's default), or in
// software. Without a GPU, OpenGL runs on the CPU (Mesa's llvmpipe) and every window update
// becomes a full-window GL composition on the CPU; composing in software there is much
// cheaper. The choice must be made before the first web engine object exists.
#pragma once

#include <QString>
#include <optional>

namespace appshell {

enum class Compositing { gpu, software };

struct CompositingFacts {
    QString setting;        // APPSHELL_COMPOSITING: "software", "gpu" or empty
    QString chromiumFlags;  // the switches Chromium starts with
    QString platform;       // the Qt platform plugin, e.g. "xcb"
    // Whether the X server offers direct rendering (DRI3, DRI2 or NVIDIA's GLX); nullopt when
    // not known.
    std::optional<bool> directRendering;
};

struct CompositingChoice {
    Compositing mode = Compositing::gpu;
    QString reason;
};

CompositingChoice chooseCompositing(const CompositingFacts& facts);

}  // namespace appshell
