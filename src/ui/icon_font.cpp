/*
 * Finds the Material Design icon font once per process, registers it with Qt's font database, and
 * hands out glyphs and fonts from it. When no candidate loads, every glyph is empty and iconFont
 * keeps the default family.
 */
#include "ui/icon_font.h"

#include "common/settings.h"

#include <QFile>
#include <QFontDatabase>

namespace appshell {

namespace {

// Tries the copy under the assets folder before the system one. A missing file, a failed
// registration or a font with no family moves on to the next candidate. An empty name means none
// loaded.
QString loadFamily()
{
    const QString candidates[] = {
        settings::assetsDir() + QStringLiteral("/fonts/materialdesignicons-webfont.ttf"),
        QStringLiteral("/usr/share/fonts/truetype/materialdesignicons-webfont/materialdesignicons-webfont.ttf"),
    };
    for (const QString& path : candidates) {
        if (!QFile::exists(path))
            continue;
        const int id = QFontDatabase::addApplicationFont(path);
        if (id < 0)
            continue;
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (!families.isEmpty())
            return families.first();
    }
    return {};
}

const QString& family()
{
    // Loaded on the first call only. A failed load is kept as well, so a font installed later is
    // not seen.
    static const QString name = loadFamily();
    return name;
}

}  // namespace

bool iconFontAvailable() { return !family().isEmpty(); }

QString iconGlyph(Icon icon)
{
    if (!iconFontAvailable())
        return {};
    char32_t code = 0;
    switch (icon) {
    case Icon::shareLogs: code = 0xF497; break;   // share-variant
    case Icon::errorBadge: code = 0xF5D6; break;  // alert-circle-outline
    case Icon::retry: code = 0xF450; break;       // refresh
    case Icon::ready: code = 0xF12C; break;       // check
    case Icon::back: code = 0xF04D; break;        // arrow-left
    case Icon::lock: code = 0xF33E; break;        // lock
    case Icon::close: code = 0xF156; break;       // close
    case Icon::warning: code = 0xF026; break;     // alert
    }
    return QString::fromUcs4(&code, 1);
}

QFont iconFont(int pixelSize)
{
    QFont font;
    if (iconFontAvailable())
        font = QFont(family());
    font.setPixelSize(pixelSize);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

}  // namespace appshell
