// The one function every "AppBridge" call lands in: decodes the call, finds its action in the
// table, and awaits the handler.
#pragma once

#include "bridge/bridge_message.h"
#include "common/json.h"

#include <QCoro/QCoroTask>
#include <span>
#include <string_view>
#include <variant>

namespace appshell {

class AppBridge;

// `args` is the JSON array of the call's arguments; only the first counts. Answers the
// handler's answer, or null. Decoding failures end the call with an exception (the page's
// promise rejects); the dispatcher catches nothing.
QCoro::Task<Json> dispatch(AppBridge& bridge, Json args);

namespace dispatch_table {

using MessageHandler = QCoro::Task<Json> (*)(AppBridge&, BridgeMessage);
using PlainHandler = QCoro::Task<Json> (*)(AppBridge&);
using JsonHandler = QCoro::Task<Json> (*)(AppBridge&, Json);

// What a row's handler receives.
struct Unrouted {};                       // no handler yet: the call goes to the protocol step
struct TakesMessage { MessageHandler fn; };  // the decoded BridgeMessage
struct TakesNothing { PlainHandler fn; };    // the call map is not decoded
struct TakesReads { JsonHandler fn; };       // the list under `reads` (empty when absent)
struct TakesPayload { JsonHandler fn; };     // the call map's raw `payload`
using Route = std::variant<Unrouted, TakesMessage, TakesNothing, TakesReads, TakesPayload>;

enum class Answer { handlers, null };

struct Row {
    std::string_view wire;
    Route route;
    Answer answer = Answer::handlers;
    // Runs on the call map before the handler; may throw to fail the call.
    void (*before)(AppBridge&, const Json& call) = nullptr;
};

// The table in the order the dispatcher compares.
std::span<const Row> rows();

}  // namespace dispatch_table
}  // namespace appshell
