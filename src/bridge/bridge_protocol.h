// The protocol actions that talk to the shell itself (READY, NAVIGATE, CLOSE, ERROR), and what
// becomes of an action that no handler takes.
#pragma once

#include "bridge/bridge_actions.h"
#include "common/json.h"

#include <optional>

namespace appshell {

class AppBridge;

// Runs a call that no handler takes through the protocol actions. `action` is the call's action
// as the dispatcher looked it up (nullopt: not an action the page may send), `call` its map.
// Never throws: a failure, a message field of the wrong type included, is logged as
// "Error processing message".
void runProtocolStep(AppBridge& bridge, std::optional<BridgeActionFromSdk> action, const Json& call);

}  // namespace appshell
