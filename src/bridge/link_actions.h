// The app-link action: the page asks for the most recent link the desktop handed to the shell.
#pragma once

#include "bridge/handler_context.h"

#include <QCoro/QCoroTask>

namespace appshell::link_actions {

// GET_APP_LINK: waits for the link source to have started, then answers {success, url,
// receivedAt} (nulls without a link); `payload.consume` true clears the link after reading it.
QCoro::Task<Json> getAppLink(HandlerContext& ctx, BridgeCall call);

}  // namespace appshell::link_actions
