// The one function every "AppBridge" call lands in: decodes the call once, finds its action's
// row in the table, and awaits the row's handler.
#pragma once

#include "bridge/bridge_actions.h"
#include "bridge/handler_context.h"
#include "common/json.h"

#include <QCoro/QCoroTask>

namespace appshell {

// `args` is the JSON array of the call's arguments; only the first counts. Answers the
// handler's answer, or null. Decoding failures end the call with an exception (the page's
// promise rejects); the dispatcher catches nothing.
QCoro::Task<Json> dispatch(HandlerContext& ctx, Json args);

namespace dispatch_table {

// Whether the row's handler gets the decoded BridgeMessage. Handlers that need nothing from the
// call, or only a raw field of its map (BATCH_READ's `reads`), do not decode: a message field of
// the wrong type must not fail them.
enum class Decode { message, none };

enum class Answer { handlers, null };

struct Row {
    // Null: no handler takes the call, which goes to the protocol step (READY, NAVIGATE, CLOSE,
    // ERROR, and the actions the shell knows but leaves alone).
    ActionHandler handler = nullptr;
    Decode decode = Decode::message;
    Answer answer = Answer::handlers;
    // Runs on the call map before decoding and before the handler; may throw to fail the call.
    void (*before)(HandlerContext& ctx, const Json& call) = nullptr;
};

// The row of every action; the table is indexed by the action.
const Row& row(BridgeActionFromSdk action);

}  // namespace dispatch_table
}  // namespace appshell
