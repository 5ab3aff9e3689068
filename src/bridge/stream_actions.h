// The bridge actions of encrypted media: INIT_STREAM, DISPOSE_STREAM, DECRYPT_SEGMENT and
// FETCH_DECRYPTED_SEGMENT. Each answers a reply map and never fails towards the page.
#pragma once

#include "bridge/bridge_message.h"
#include "common/json.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <memory>

namespace appshell {

class AppBridge;
class AppDio;
class LocalStorageService;
class StreamSessions;

class StreamActions {
public:
    // GETs a segment and gives its body; throws for statuses from 400 up or a failed request.
    using Fetcher = std::function<QCoro::Task<QByteArray>(QString url)>;

    StreamActions(StreamSessions& sessions, LocalStorageService& storage);
    // GETs through `client`: statuses from 400 up, a missing status and transport failures are
    // the client's errors. The client must outlive the fetches.
    static Fetcher clientFetcher(AppDio& client);
    static StreamActions& instance();

    Json initStream(const BridgeMessage& message);
    Json disposeStream(const BridgeMessage& message);
    Json decryptSegment(const BridgeMessage& message);
    QCoro::Task<Json> fetchDecryptedSegment(BridgeMessage message, Fetcher fetch);

private:
    // Reads a file named by a URL of the local server, or nullopt when the URL is served by a
    // route that has no file behind it (it is then fetched like any other URL).
    std::optional<QByteArray> readLocalFile(const QString& url) const;

    StreamSessions& m_sessions;
    LocalStorageService& m_storage;
};

// Handlers with the dispatcher's signature.
QCoro::Task<Json> handleInitStream(AppBridge& bridge, BridgeMessage message);
QCoro::Task<Json> handleDisposeStream(AppBridge& bridge, BridgeMessage message);
QCoro::Task<Json> handleFetchDecryptedSegment(AppBridge& bridge, BridgeMessage message);
QCoro::Task<Json> handleDecryptSegment(AppBridge& bridge, BridgeMessage message);

}  // namespace appshell
