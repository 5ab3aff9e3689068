// The window's colour scheme, generated from one seed colour the way tonal palettes work: the
// seed's hue at fixed tones (lightness) and chromas, so every role keeps the brand's hue.
#pragma once

#include <QColor>
#include <QPalette>

namespace appshell {

struct ShellTheme {
    QColor primary;
    QColor onPrimary;
    QColor primaryContainer;
    QColor surface;
    QColor onSurface;
    QColor onSurfaceVariant;
    QColor background;
    QColor error;
    QColor errorContainer;
    QColor onErrorContainer;
    QColor inverseSurface;
    QColor onInverseSurface;

    static ShellTheme fromSeed(const QColor& seed);
    // The seed colour of the shell (33, 150, 243).
    static const ShellTheme& shell();

    QPalette palette() const;

    // A colour of the given hue (degrees), chroma and tone (0 dark .. 100 white) in CIE LCh.
    static QColor tone(double hue, double chroma, double toneValue);
};

}  // namespace appshell
