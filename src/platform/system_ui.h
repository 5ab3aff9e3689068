// Requests about the system UI around the window: orientations, system bars, their style,
// haptics and the safe area. Phones act on them; on a desktop they have no effect, so the
// default implementation does nothing and reports no insets. A window that can do better hands
// its own to the bridge handlers through the composition root (CoreServices).
#pragma once

#include <QList>

namespace appshell {

class SystemUi {
public:
    enum class Orientation { portraitUp, portraitDown, landscapeLeft, landscapeRight };
    enum class Mode { immersive, immersiveSticky, leanBack, manual, edgeToEdge };
    enum class Overlay { top, bottom };
    enum class OverlayStyle { light, dark };
    enum class Haptic { light, medium, heavy, selection, vibrate };

    // Parts of the window covered by system UI, in physical pixels, and the ratio that turns
    // them into logical pixels.
    struct Insets {
        double top = 0;
        double bottom = 0;
        double left = 0;
        double right = 0;
        double devicePixelRatio = 1;
    };

    virtual ~SystemUi() = default;

    // An empty list means no preference.
    virtual void setPreferredOrientations(const QList<Orientation>&) {}
    virtual void setMode(Mode) {}
    // The system overlays shown in manual mode.
    virtual void setEnabledOverlays(const QList<Overlay>&) {}
    virtual void setOverlayStyle(OverlayStyle) {}
    virtual void haptic(Haptic) {}
    virtual Insets safeAreaInsets() { return {}; }
};

}  // namespace appshell
