/*
 * Converts a channel's importance between the page's JSON form (a level number or a name), its
 * text name and a desktop urgency. One name table, ordered like the enum, serves both directions.
 */
#include "services/notification_channel.h"

#include <array>

namespace appshell {

namespace {
// Indexed by Importance. Each name's position equals its enum value, so importanceOf and
// importanceName depend on the two orders matching.
constexpr std::array<std::string_view, 6> kNames {"none", "min", "low", "default", "high", "max"};
}

Importance importanceOf(const Json* value)
{
    if (!value)
        return Importance::high;
    if (value->is_number_integer()) {
        const auto level = value->get<std::int64_t>();
        // Level 3 gives Importance(3), which is defaultLevel. Levels -1 and 6 fall outside 0..5
        // and give high.
        return level >= 0 && level < std::int64_t(kNames.size()) ? Importance(level) : Importance::high;
    }
    if (value->is_string()) {
        // Lower-cased through QString so that "HIGH" matches "high". A text that matches no name
        // falls through to high.
        const std::string lower = toStd(toQString(value->get<std::string>()).toLower());
        for (size_t i = 0; i < kNames.size(); ++i)
            if (lower == kNames[i])
                return Importance(i);
    }
    return Importance::high;
}

QString importanceName(Importance importance)
{
    const std::string_view name = kNames[size_t(importance)];
    return QString::fromLatin1(name.data(), qsizetype(name.size()));
}

DesktopNotifications::Urgency urgencyOf(Importance importance)
{
    switch (importance) {
    case Importance::none:
    case Importance::min:
    case Importance::low: return DesktopNotifications::Urgency::low;
    case Importance::defaultLevel:
    case Importance::high: return DesktopNotifications::Urgency::normal;
    case Importance::max: return DesktopNotifications::Urgency::critical;
    }
    return DesktopNotifications::Urgency::normal;
}

}  // namespace appshell
