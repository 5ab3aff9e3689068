/*
 * Turns a decrypted push payload into the message map the page receives, and reads a map's
 * notification text back. messageMapFromPayload first decides whether the payload is structured,
 * meaning it is a JSON object holding any of kFields. If it is, each field is checked through
 * textOrNull, wholeOrNull and notificationOf, which throw FormatError on a wrong type. Otherwise
 * the whole payload becomes data. Both paths set all eight keys, with absent ones as null.
 */
#include "services/push_message.h"

#include "common/errors.h"

#include <array>
#include <cmath>
#include <limits>

namespace appshell {

namespace {

// The eight top-level names. An object holding any one of them is read field by field.
constexpr std::array<std::string_view, 8> kFields {"messageId", "from",         "category", "collapseKey",
                                                   "data",      "notification", "sentTime", "ttl"};

// Gives the field's text, or null when it is missing or null. `where` is the path prefix for the
// error, so a bad title is reported as 'notification.title'.
Json textOrNull(const Json& object, std::string_view key, const std::string& where)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    if (!it->is_string())
        throw FormatError("push message field '" + where + std::string(key) + "' must be a text");
    return *it;
}

// Milliseconds as a whole number, rounded towards minus infinity.
Json wholeOrNull(const Json& object, std::string_view key, bool floorFraction)
{
    // Integers pass unchanged. A float passes when it is finite, its magnitude is below 9e15
    // (under 2^53, so the double holds an exact integer before the cast), and it is either whole
    // or floorFraction allows rounding. For example, sentTime 1700.9 gives 1700 and -0.5 gives -1,
    // while ttl 60.5 throws and ttl 60.0 gives 60.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    if (it->is_number_integer())
        return *it;
    if (it->is_number_float()) {
        const double value = it->get<double>();
        const bool whole = value == std::floor(value);
        if (std::isfinite(value) && (floorFraction || whole) && std::abs(value) < 9.0e15)
            return static_cast<std::int64_t>(std::floor(value));
    }
    throw FormatError("push message field '" + std::string(key) + "' must be "
                      + (floorFraction ? "a number" : "an integer"));
}

Json notificationOf(const Json& object)
{
    const auto it = object.find("notification");
    if (it == object.end() || it->is_null())
        return nullptr;
    if (!it->is_object())
        throw FormatError("push message field 'notification' must be an object");
    // The output always has title, body and android keys, null when absent, so the page sees a
    // fixed shape.
    Json out = Json::object();
    out["title"] = textOrNull(*it, "title", "notification.");
    out["body"] = textOrNull(*it, "body", "notification.");
    const auto android = it->find("android");
    if (android == it->end() || android->is_null()) {
        out["android"] = nullptr;
    } else {
        if (!android->is_object())
            throw FormatError("push message field 'notification.android' must be an object");
        // Only channelId and imageUrl are kept; any other android key is dropped.
        out["android"] = Json {{"channelId", textOrNull(*android, "channelId", "notification.android.")},
                               {"imageUrl", textOrNull(*android, "imageUrl", "notification.android.")}};
    }
    return out;
}

}  // namespace

Json messageMapFromPayload(const QByteArray& payload, const QString& distributorId)
{
    // An empty distributor id becomes null rather than an empty text.
    const Json distributorMessageId = distributorId.isEmpty() ? Json(nullptr) : Json(toStd(distributorId));
    std::optional<Json> parsed = parseJson(payload);
    // Only an object with at least one known name counts as structured. {"orderId": 7} is not
    // structured and becomes the data as it is.
    bool structured = parsed && parsed->is_object();
    if (structured) {
        structured = false;
        for (std::string_view field : kFields)
            structured = structured || parsed->contains(field);
    }
    Json map = Json::object();
    if (!structured) {
        Json data = Json::object();
        // An unstructured object keeps all its keys as data. Anything else, including a JSON array
        // or number, is wrapped as {"text": payload} from the raw bytes.
        if (parsed && parsed->is_object())
            data = std::move(*parsed);
        else
            data["text"] = payload.toStdString();
        map["messageId"] = distributorMessageId;
        map["from"] = nullptr;
        map["category"] = nullptr;
        map["collapseKey"] = nullptr;
        map["data"] = std::move(data);
        map["notification"] = nullptr;
        map["sentTime"] = nullptr;
        map["ttl"] = nullptr;
        return map;
    }
    const Json& object = *parsed;
    const Json messageId = textOrNull(object, "messageId", "");
    // The payload's own messageId wins. The distributor's id fills in only when the payload's is
    // missing or null.
    map["messageId"] = messageId.is_null() ? distributorMessageId : messageId;
    map["from"] = textOrNull(object, "from", "");
    map["category"] = textOrNull(object, "category", "");
    map["collapseKey"] = textOrNull(object, "collapseKey", "");
    const auto data = object.find("data");
    // A missing or null data becomes an empty object, so data is an object on both paths.
    if (data == object.end() || data->is_null())
        map["data"] = Json::object();
    else if (data->is_object())
        map["data"] = *data;
    else
        throw FormatError("push message field 'data' must be an object");
    map["notification"] = notificationOf(object);
    // sentTime may carry a fraction and is floored; ttl must be whole.
    map["sentTime"] = wholeOrNull(object, "sentTime", true);
    map["ttl"] = wholeOrNull(object, "ttl", false);
    return map;
}

std::optional<PushNotificationText> notificationText(const Json& messageMap)
{
    const auto it = messageMap.find("notification");
    // Gives nothing unless notification is an object with a text title or body. A missing one
    // becomes an empty QString, so {title:"Hi", body:null} gives ("Hi", "").
    if (it == messageMap.end() || !it->is_object())
        return std::nullopt;
    const Json title = it->value("title", Json());
    const Json body = it->value("body", Json());
    if (!title.is_string() && !body.is_string())
        return std::nullopt;
    return PushNotificationText {title.is_string() ? toQString(title.get<std::string>()) : QString(),
                                 body.is_string() ? toQString(body.get<std::string>()) : QString()};
}

}  // namespace appshell
