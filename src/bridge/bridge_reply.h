// Helpers every action handler shares: the standard error answers and the text form of values
// in log lines.
#pragma once

#include "common/json.h"

#include <QString>
#include <exception>
#include <string_view>

namespace appshell {

// The standard error answer: logs the action's wire text with the failure at error level under
// "Bridge" ("<ACTION>: <error>") and answers {"success": false, "error": <error>}.
Json failureReply(std::string_view action, const std::exception_ptr& error);

// The same answer, {"success": false, "error": <error>}, without a log line: for calls a handler
// turns down itself (a missing field, an unknown session) and for failures it has logged in its
// own words.
Json errorReply(std::string_view error);
Json errorReply(const QString& error);
inline Json errorReply(const char* error) { return errorReply(std::string_view(error)); }

// A value as log lines show it: texts as they are, null as "null", lists as "[a, b]", maps as
// "{k: v}", everything else as its JSON text.
QString textForm(const Json& value);

}  // namespace appshell
