// One decoded bridge call from the page.
#pragma once

#include "common/json.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace appshell {

struct BridgeMessage {
    std::string action;             // empty when absent or null
    std::optional<std::string> ns;  // JSON key "namespace"
    std::optional<std::string> projectId;
    std::optional<std::string> key;
    std::optional<Json> payload;
    std::optional<std::string> requestId;
    std::optional<std::string> path;
    std::optional<std::string> etag;
    std::optional<std::string> reason;
    std::optional<std::string> error;
    std::optional<std::string> url;
    std::optional<std::string> method;
    std::optional<std::vector<std::pair<std::string, std::string>>> headers;  // in the page's order
    std::optional<Json> body;

    // Throws TypeError when a field holds the wrong JSON type.
    static BridgeMessage fromJson(const Json& object);
    Json toJson() const;
    // "BridgeMessage(action: ..., namespace: ..., projectId: ..., key: ..., requestId: ...)"
    std::string toString() const;

    // The payload when it is an object, nullopt when absent; TypeError for other JSON types.
    std::optional<Json> payloadObject() const;
    // The same with an empty object for an absent payload, for handlers that read optional
    // fields of it.
    Json payloadOrEmpty() const;
};

}  // namespace appshell
