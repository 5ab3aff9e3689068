// The bridge actions of encrypted media: INIT_STREAM, DISPOSE_STREAM, DECRYPT_SEGMENT and
// FETCH_DECRYPTED_SEGMENT, on the context's stream sessions. Each answers a reply map and never
// fails towards the page.
#pragma once

#include "bridge/handler_context.h"

#include <QCoro/QCoroTask>

namespace appshell::stream_actions {

QCoro::Task<Json> initStream(HandlerContext& ctx, BridgeCall call);
QCoro::Task<Json> disposeStream(HandlerContext& ctx, BridgeCall call);
QCoro::Task<Json> decryptSegment(HandlerContext& ctx, BridgeCall call);
// A segment named by a URL of the local server's file routes is read from disk (the context
// store's downloaded files, or an absolute path); any other URL is fetched through the
// context's HTTP client.
QCoro::Task<Json> fetchDecryptedSegment(HandlerContext& ctx, BridgeCall call);

}  // namespace appshell::stream_actions
