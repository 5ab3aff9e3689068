/*
 * Chooses GPU or software composition by rules in a fixed order. The APPSHELL_COMPOSITING setting
 * comes first, then Chromium switches that turn the GPU off, then X without direct rendering;
 * otherwise GPU is the default. The returned reason names the rule that decided.
 */
#include "app/compositing.h"

#include <QStringList>

namespace appshell {

CompositingChoice chooseCompositing(const CompositingFacts& facts)
{
    // Trimmed and lower-cased, so " GPU " counts as "gpu".
    const QString setting = facts.setting.trimmed().toLower();
    if (setting == QLatin1String("software"))
        return {Compositing::software, QStringLiteral("APPSHELL_COMPOSITING=software")};
    if (setting == QLatin1String("gpu"))
        return {Compositing::gpu, QStringLiteral("APPSHELL_COMPOSITING=gpu")};
    // An unrecognised setting is not an error: it is noted after whichever later rule wins,
    // quoting the setting as given, e.g. "default (APPSHELL_COMPOSITING=opengl is not ...)".
    const QString ignored = setting.isEmpty()
                                ? QString()
                                : QStringLiteral(" (APPSHELL_COMPOSITING=") + facts.setting
                                      + QStringLiteral(" is not \"software\" or \"gpu\" and was ignored)");

    const QStringList flags = facts.chromiumFlags.split(u' ', Qt::SkipEmptyParts);
    // Only whole tokens match: "--disable-gpu=1" does not.
    for (const QString& flag : flags)
        if (flag == QLatin1String("--disable-gpu") || flag == QLatin1String("--disable-gpu-compositing"))
            return {Compositing::software, QStringLiteral("Chromium runs with ") + flag + ignored};

    // Comparing with false leaves an unknown (nullopt) answer on the GPU path.
    if (facts.platform == QLatin1String("xcb") && facts.directRendering == false)
        return {Compositing::software, QStringLiteral("the X server offers no direct rendering") + ignored};

    return {Compositing::gpu, QStringLiteral("default") + ignored};
}

}  // namespace appshell
