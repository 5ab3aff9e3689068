/*
 * Builds the shell's colour roles from a seed colour through CIE LCh. fromSeed reads the seed's
 * hue and chroma with toLch, then tone places each role at a fixed lightness. tone lowers chroma
 * one step at a time until fromLab reports the colour inside sRGB. shell() builds the theme once
 * from a fixed seed, and palette() maps its roles onto Qt palette entries.
 */
#include "ui/shell_theme.h"

#include <algorithm>
#include <cmath>

namespace appshell {

namespace {

constexpr double kPi = 3.14159265358979323846;

// sRGB <-> CIE Lab (D65) with the standard companding.
double toLinear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double fromLinear(double c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055; }
// Above the threshold this is the cube root; below it a straight segment takes over, so very dark
// values stay finite.
double labF(double t) { return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116; }
double labFInv(double t) { return t * t * t > 216.0 / 24389 ? t * t * t : (116 * t - 16) / (24389.0 / 27); }

// D65 reference white: dividing by it makes white come out at L = 100 with a and b at 0.
constexpr double kXn = 0.95047, kYn = 1.0, kZn = 1.08883;

void toLch(const QColor& c, double& l, double& chroma, double& hue)
{
    const double r = toLinear(c.redF()), g = toLinear(c.greenF()), b = toLinear(c.blueF());
    const double x = 0.4124 * r + 0.3576 * g + 0.1805 * b;
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    const double z = 0.0193 * r + 0.1192 * g + 0.9505 * b;
    const double fx = labF(x / kXn), fy = labF(y / kYn), fz = labF(z / kZn);
    l = 116 * fy - 16;
    const double a = 500 * (fx - fy), bb = 200 * (fy - fz);
    chroma = std::hypot(a, bb);
    hue = std::atan2(bb, a) * 180 / kPi;
    // atan2 answers in (-180, 180], so adding 360 keeps the hue in [0, 360).
    if (hue < 0)
        hue += 360;
}

// Lab -> sRGB; false when the colour lies outside the sRGB gamut.
bool fromLab(double l, double a, double bb, QColor& out)
{
    const double fy = (l + 16) / 116, fx = fy + a / 500, fz = fy - bb / 200;
    const double x = kXn * labFInv(fx), y = kYn * labFInv(fy), z = kZn * labFInv(fz);
    double rgb[3] = {3.2406 * x - 1.5372 * y - 0.4986 * z, -0.9689 * x + 1.8758 * y + 0.0415 * z,
                     0.0557 * x - 0.2040 * y + 1.0570 * z};
    bool inGamut = true;
    for (double& v : rgb) {
        // The 0.0005 margin lets rounding error pass as in gamut; every channel is clamped anyway,
        // so `out` is a valid colour even when this returns false.
        if (v < -0.0005 || v > 1.0005)
            inGamut = false;
        v = std::clamp(fromLinear(std::clamp(v, 0.0, 1.0)), 0.0, 1.0);
    }
    out = QColor::fromRgbF(float(rgb[0]), float(rgb[1]), float(rgb[2]));
    return inGamut;
}

}  // namespace

QColor ShellTheme::tone(double hue, double chroma, double toneValue)
{
    // Reduce chroma until the colour fits sRGB, so the tone (lightness) stays exact.
    const double h = hue * kPi / 180;
    QColor out;
    // With primary chroma 48 at tone 90, this tries 48, 47, 46 and so on, and stops at the first
    // that fits. A fractional start such as 48.3 ends its steps at 0.3, not at 0.
    for (double c = chroma; c >= 0; c -= 1) {
        if (fromLab(toneValue, c * std::cos(h), c * std::sin(h), out))
            return out;
    }
    // Reached only when no chroma fitted: the grey at this tone is returned whatever fromLab
    // answers.
    fromLab(toneValue, 0, 0, out);
    return out;
}

ShellTheme ShellTheme::fromSeed(const QColor& seed)
{
    double l = 0, chroma = 0, hue = 0;
    toLch(seed, l, chroma, hue);
    // With a floor of 48, a near-grey seed still gives a coloured primary; a seed with higher
    // chroma keeps its own.
    const double primaryChroma = std::max(chroma, 48.0);
    ShellTheme t;
    t.primary = tone(hue, primaryChroma, 40);
    t.onPrimary = tone(hue, 0, 100);
    t.primaryContainer = tone(hue, primaryChroma, 90);
    t.surface = tone(hue, 4, 98);
    // Background is not computed separately: it is the surface colour.
    t.background = t.surface;
    t.onSurface = tone(hue, 4, 10);
    t.onSurfaceVariant = tone(hue, 8, 30);
    t.inverseSurface = tone(hue, 4, 20);
    t.onInverseSurface = tone(hue, 4, 95);
    // The error roles use this fixed hue whatever the seed is.
    constexpr double kErrorHue = 25;
    t.error = tone(kErrorHue, 84, 40);
    t.errorContainer = tone(kErrorHue, 84, 90);
    t.onErrorContainer = tone(kErrorHue, 84, 10);
    return t;
}

const ShellTheme& ShellTheme::shell()
{
    // Function-local static: built on the first call and shared afterwards.
    static const ShellTheme theme = fromSeed(QColor(33, 150, 243));
    return theme;
}

QPalette ShellTheme::palette() const
{
    QPalette p;
    p.setColor(QPalette::Window, background);
    p.setColor(QPalette::WindowText, onSurface);
    p.setColor(QPalette::Base, surface);
    p.setColor(QPalette::Text, onSurface);
    p.setColor(QPalette::Button, surface);
    p.setColor(QPalette::ButtonText, primary);
    p.setColor(QPalette::Highlight, primary);
    p.setColor(QPalette::HighlightedText, onPrimary);
    // Only these roles get their own Disabled colour; the calls above set the colour for every
    // group.
    p.setColor(QPalette::Disabled, QPalette::ButtonText, onSurfaceVariant);
    p.setColor(QPalette::Disabled, QPalette::WindowText, onSurfaceVariant);
    p.setColor(QPalette::Disabled, QPalette::Text, onSurfaceVariant);
    return p;
}

}  // namespace appshell
