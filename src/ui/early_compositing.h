// What the window's composition needs settled before the application object exists.
//
// Qt WebEngine makes a shared OpenGL context while the application object is made, whatever the
// window will compose with. When it composes in software (no GPU, or Chromium told not to use
// one) that context is never used, yet on X it loads the software GL driver: about 57 MB resident
// and 100-120 ms of start-up on a machine without a GPU. So when the same facts that later pick
// the composition already say "software", Qt's X platform is told to load no OpenGL at all.
#pragma once

#include <QtGlobal>
#include <optional>

namespace appshell {

struct EarlyCompositing {
    // Whether the X server named by DISPLAY offers direct rendering (DRI3, DRI2 or NVIDIA's GLX),
    // asked on a short connection of its own; nullopt without DISPLAY or when it cannot be
    // reached. The browser environment decides with this answer too.
    std::optional<bool> directRendering;
    // True when Qt's X platform was told to load no OpenGL (QT_XCB_GL_INTEGRATION=none).
    bool openGlOff = false;
};

// Before the application object; after the launch environment was captured for children, so
// processes the page starts never see the setting. A QT_XCB_GL_INTEGRATION of the user's is kept.
// Other platforms (Wayland) are left as they are.
EarlyCompositing prepareCompositing();

// Asks the X server named by DISPLAY on a connection of its own (one round trip for the three
// questions); usable before the application object exists.
std::optional<bool> xServerDirectRendering();

// While it lives, with OpenGL off on purpose, drops the two warnings Qt gives for the OpenGL it
// was never going to use: that it cannot make the shared context (as the application object is
// made) and that Chromium's GL layer found no backend (as the first view is made). Every other
// message passes on.
class QuietOpenGlOff {
public:
    explicit QuietOpenGlOff(bool active);
    ~QuietOpenGlOff();
    QuietOpenGlOff(const QuietOpenGlOff&) = delete;
    QuietOpenGlOff& operator=(const QuietOpenGlOff&) = delete;

private:
    bool m_active;
};

}  // namespace appshell
