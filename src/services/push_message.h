// The message map: the form in which one push message reaches the page.
#pragma once

#include "common/json.h"

#include <QByteArray>
#include <QString>

namespace appshell {

// Builds the message map from a decrypted push payload and the distributor's message id.
//
// A JSON object payload carries the map's fields under their own names: `messageId`, `from`,
// `category`, `collapseKey` (texts), `data` (an object), `notification` (an object with `title`,
// `body` and an optional `android` object with `channelId` and `imageUrl`), `sentTime`
// (milliseconds since the epoch, a fraction rounded down) and `ttl` (an integer). An object that
// holds none of these names is all data. Any other payload (not JSON, or JSON that is not an
// object) becomes `data` {"text": <the payload as UTF-8 text>}. `messageId` falls back to the
// distributor's id when that is not empty.
//
// Throws FormatError naming the field when a field of the payload has the wrong type.
Json messageMapFromPayload(const QByteArray& payload, const QString& distributorId);

// The notification part of a message map, when it has one with a title or a body.
struct PushNotificationText {
    QString title;
    QString body;
};
std::optional<PushNotificationText> notificationText(const Json& messageMap);

}  // namespace appshell
