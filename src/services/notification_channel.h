// Notification channels as the page names them, and what they become on the desktop: a channel
// has no desktop counterpart, its importance becomes the notification's urgency and its id the
// category hint.
#pragma once

#include "common/json.h"
#include "platform/desktop_notifications.h"

#include <QString>
#include <optional>

namespace appshell {

enum class Importance { none, min, low, defaultLevel, high, max };

// Integers 0..5 and the names "none".."max" (any case) give their level; anything else, an
// absent value included, gives high.
Importance importanceOf(const Json* value);
// "none", "min", "low", "default", "high", "max".
QString importanceName(Importance importance);
// none, min, low: low; default, high: normal; max: critical.
DesktopNotifications::Urgency urgencyOf(Importance importance);

struct NotificationChannel {
    QString id;
    QString name;
    std::optional<QString> description;
    Importance importance = Importance::high;
};

}  // namespace appshell
