// Icons drawn from the Material Design icon font that the system provides.
#pragma once

#include <QFont>
#include <QString>

namespace appshell {

enum class Icon { shareLogs, errorBadge, retry, ready, back, lock, close, warning };

// The glyph of an icon in the icon font (empty when the font is missing).
QString iconGlyph(Icon icon);
// The icon font at a pixel size; falls back to the default font when it cannot be loaded.
QFont iconFont(int pixelSize);
bool iconFontAvailable();

}  // namespace appshell
