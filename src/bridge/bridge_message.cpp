/*
 * Decodes a bridge call's JSON object into a BridgeMessage and encodes it back. Absent and null
 * keys both become nullopt and toJson omits them, so a round trip drops explicit nulls. A type
 * mismatch surfaces as a TypeError whose text names the expected type and, for nested values, the
 * key path. payload and body may hold any JSON type; payloadObject checks the payload's type only
 * when a handler asks for it.
 */
#include "bridge/bridge_message.h"

#include "common/errors.h"

namespace appshell {

namespace {
// Treats a null value like a missing key and returns a copy of the value found.
std::optional<Json> present(const Json& object, std::string_view key)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    return *it;
}

// Example: {"headers": {"A": "1"}} gives [("A", "1")], while {"headers": {"A": 1}} throws with the
// suffix " of 'headers.A'". Pairs follow the Json object's iteration order.
std::optional<std::vector<std::pair<std::string, std::string>>> headersOf(const Json& object)
{
    auto value = present(object, "headers");
    if (!value)
        return std::nullopt;
    if (!value->is_object())
        throw TypeError(typeMismatch(*value, "Map<String, String>?") + " of 'headers'");
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(value->size());
    for (auto it = value->begin(); it != value->end(); ++it) {
        if (!it->is_string())
            throw TypeError(typeMismatch(*it, "String") + " of 'headers." + it.key() + "'");
        out.emplace_back(it.key(), it->get<std::string>());
    }
    return out;
}

void put(Json& out, const char* key, const std::optional<std::string>& value)
{
    if (value)
        out[key] = *value;
}

void put(Json& out, const char* key, const std::optional<Json>& value)
{
    if (value)
        out[key] = *value;
}

std::string orNull(const std::optional<std::string>& value) { return value ? *value : std::string("null"); }
}  // namespace

BridgeMessage BridgeMessage::fromJson(const Json& object)
{
    if (!object.is_object())
        throw TypeError(typeMismatch(object, "Map<String, dynamic>"));
    BridgeMessage m;
    // An absent or null action becomes the empty string, not an error.
    m.action = optString(object, "action").value_or(std::string());
    m.ns = optString(object, "namespace");
    m.projectId = optString(object, "projectId");
    m.key = optString(object, "key");
    // Any JSON type is kept here; only null is dropped.
    m.payload = present(object, "payload");
    m.requestId = optString(object, "requestId");
    m.path = optString(object, "path");
    m.etag = optString(object, "etag");
    m.reason = optString(object, "reason");
    m.error = optString(object, "error");
    m.url = optString(object, "url");
    m.method = optString(object, "method");
    m.headers = headersOf(object);
    m.body = present(object, "body");
    return m;
}

Json BridgeMessage::toJson() const
{
    Json out = Json::object();
    // action is written even when empty, so decoding the output gives the same action back.
    out["action"] = action;
    put(out, "namespace", ns);
    put(out, "projectId", projectId);
    put(out, "key", key);
    put(out, "payload", payload);
    put(out, "requestId", requestId);
    put(out, "path", path);
    put(out, "etag", etag);
    put(out, "reason", reason);
    put(out, "error", error);
    put(out, "url", url);
    put(out, "method", method);
    // The pairs are rebuilt as an object, so a repeated header name keeps its last value.
    if (headers) {
        Json map = Json::object();
        for (const auto& [name, value] : *headers)
            map[name] = value;
        out["headers"] = std::move(map);
    }
    put(out, "body", body);
    return out;
}

std::string BridgeMessage::toString() const
{
    // Only five fields appear and absent ones print as null. For example, action READY with
    // nothing else gives "BridgeMessage(action: READY, namespace: null, projectId: null, key:
    // null, requestId: null)".
    return "BridgeMessage(action: " + action + ", namespace: " + orNull(ns) + ", projectId: " + orNull(projectId)
           + ", key: " + orNull(key) + ", requestId: " + orNull(requestId) + ")";
}

std::optional<Json> BridgeMessage::payloadObject() const
{
    if (!payload)
        return std::nullopt;
    // An array, string or number payload throws with " of 'payload'" appended, so the message
    // names the field.
    if (!payload->is_object())
        throw TypeError(typeMismatch(*payload, "Map<String, dynamic>?") + " of 'payload'");
    return *payload;
}

// An absent payload gives {}; a payload of another type still throws, because payloadObject runs
// first.
Json BridgeMessage::payloadOrEmpty() const { return payloadObject().value_or(Json::object()); }

}  // namespace appshell
