/*
 * Builds a bridge's handler context, creating its HTTP client with the given time-outs and the
 * bridge as its Qt parent.
 */
#include "bridge/handler_context.h"

#include "bridge/app_bridge.h"
#include "services/app_dio.h"

namespace appshell {

HandlerContext::HandlerContext(AppBridge& bridge, HandlerServices shared, BridgeHttpTimeouts timeouts)
    : page(bridge), http(*new AppDio(timeouts.connect, timeouts.receive, &bridge)), services(std::move(shared))
{
}

}  // namespace appshell
