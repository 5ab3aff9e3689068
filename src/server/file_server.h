// The loopback HTTPS server that hands bundles, stored files and decrypted audio to the browser.
#pragma once

#include "server/http_connection.h"
#include "server/http_request.h"
#include "server/http_response.h"
#include "server/tls_identity.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

class QSslServer;

namespace appshell {

class LocalStorageService;
class StreamSessions;

class FileServer : public QObject {
    Q_OBJECT
public:
    // Gives the certificate and key to present; may be slow (key generation), so it runs on a
    // worker thread.
    using IdentitySource = std::function<TlsIdentity()>;

    struct Options {
        HttpConnection::Limits limits;
        int handshakeTimeoutMs = 10000;
    };

    // `storage` says where the stored files of the routes are.
    FileServer(LocalStorageService& storage, StreamSessions& sessions, IdentitySource identity, Options options);
    ~FileServer() override;
    static FileServer& instance();

    // Listens on 127.0.0.1 with a port the system picks and gives that port. A second call gives
    // the same port. Logs and rethrows a failure.
    QCoro::Task<int> start();

    std::optional<int> port() const { return m_port; }
    // "https://localhost:" + port, or nullopt before start has completed.
    std::optional<QString> baseUrl() const;
    // The texts are joined unchanged; nothing is percent-encoded.
    std::optional<QString> sdkUrl(const QString& bundleFolder, const QString& entryPath) const;
    std::optional<QString> downloadedFileUrl(const QString& folder, const QString& fileName) const;

    // Routes one request. Never throws: failures become 500 answers.
    ServerResponse handleRequest(const ServerRequest& request);

    // The content type of an encrypted audio file, from its first decrypted bytes.
    static QByteArray sniffAudioType(const QString& file, const StreamSessions& sessions, const QString& streamId);

private:
    enum class CacheHeader { none, sdk };

    ServerResponse route(const ServerRequest& request);
    ServerResponse serveFile(const ServerRequest& request, const QString& file, QByteArrayView notFoundText,
                           CacheHeader cache);
    ServerResponse serveDecryptedAudio(const ServerRequest& request);
    void acceptConnections();

    LocalStorageService& m_storage;
    StreamSessions& m_sessions;
    IdentitySource m_identity;
    Options m_options;
    QSslServer* m_server = nullptr;
    std::optional<int> m_port;
    // Callers that arrive while the identity is being made wait for the same start.
    bool m_starting = false;
};

// The four CORS headers that every response carries.
void addCorsHeaders(ServerResponse& response);

}  // namespace appshell
