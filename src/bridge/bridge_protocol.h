// The protocol actions that talk to the shell itself (READY, NAVIGATE, CLOSE, ERROR), and what
// becomes of an action that nothing routes.
#pragma once

#include "common/json.h"

namespace appshell {

class AppBridge;

// Runs one call's first argument (an object or its JSON text) through the protocol actions.
// Never throws: a failure is logged as "Error processing message".
void runProtocolStep(AppBridge& bridge, const Json& argument);

}  // namespace appshell
