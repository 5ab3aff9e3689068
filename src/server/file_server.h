// The loopback HTTPS server that hands bundles, stored files and decrypted audio to the browser.
//
// Who reaches it: connections from another user of the machine are closed before the TLS
// handshake (the kernel says who owns the client socket), and every route but "/health" sits
// below a random path segment made at each run, which only the URLs the shell hands out carry.
#pragma once

#include "server/http_connection.h"
#include "server/http_request.h"
#include "server/http_response.h"
#include "server/tls_identity.h"
#include "server/tls_socket.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

class QTcpServer;

namespace appshell {

class LocalStorageService;
class StreamSessions;

class FileServer : public QObject {
    Q_OBJECT
public:
    // Gives the certificate and key to present; may be slow (key generation), so it runs on a
    // worker thread.
    using IdentitySource = std::function<TlsIdentity()>;

    // Gives the origins of the development servers whose pages may read the server's answers
    // (CORS); asked at each request, so it may change while the server runs.
    using OriginSource = std::function<QStringList()>;

    struct Options {
        HttpConnection::Limits limits;
        int handshakeTimeoutMs = 10000;
        // Open connections (handshaking ones included). At the cap the connection idle for the
        // longest is closed for a new one; when none is idle, the new one is refused. A browser
        // opens six per origin, so this leaves room for the page, its media and scripts while a
        // flood cannot take the process's file descriptors.
        int maxConnections = 128;
        // TLS handshakes in flight; at the cap the oldest one is abandoned for a new one. A burst
        // of this many clients connecting at once still gets through (a load test opens 32).
        int maxHandshakes = 64;
        OriginSource devOrigins;
    };

    // `storage` says where the stored files of the routes are.
    FileServer(LocalStorageService& storage, StreamSessions& sessions, IdentitySource identity, Options options);
    ~FileServer() override;

    // Listens on 127.0.0.1 with a port the system picks and gives that port. A second call gives
    // the same port. Logs and rethrows a failure.
    QCoro::Task<int> start();

    std::optional<int> port() const { return m_port; }
    // "https://localhost:" + port + "/" + the run's secret, or nullopt before start has
    // completed. Every route is below it; pages append "/downloaded-files/...", and so on.
    std::optional<QString> baseUrl() const;
    // Each path segment is percent-encoded, so that the URL fetches the file it names whatever
    // characters the names hold; "/" inside the texts still separates folders.
    std::optional<QString> sdkUrl(const QString& bundleFolder, const QString& entryPath) const;
    std::optional<QString> downloadedFileUrl(const QString& folder, const QString& fileName) const;
    // The random first path segment of this run (32 hexadecimal digits, 128 bits).
    QString pathSecret() const { return QString::fromLatin1(m_secret); }
    // The certificate the server presents; null before start has completed.
    QSslCertificate certificate() const { return m_tls ? m_tls->certificate() : QSslCertificate(); }
    // Connections open now, handshaking ones included.
    int openConnections() const { return int(m_connections.size()); }

    // Routes one request. Never throws: failures become 500 answers.
    ServerResponse handleRequest(const ServerRequest& request);

    // The content type of an encrypted audio file, from its first decrypted bytes.
    static QByteArray sniffAudioType(const QString& file, const StreamSessions& sessions, const QString& streamId);

private:
    enum class CacheHeader { none, sdk };

    ServerResponse route(const ServerRequest& request, QByteArrayView path);
    // `folders`: where the file must really be, links followed; empty for no such rule.
    ServerResponse serveFile(const ServerRequest& request, const QString& file, const QStringList& folders,
                             QByteArrayView notFoundText, CacheHeader cache);
    ServerResponse serveDecryptedAudio(const ServerRequest& request);
    QStringList downloadFolders() const;
    void acceptConnection(qintptr descriptor);
    bool makeRoomForConnection();
    void addAccessHeaders(ServerResponse& response, const ServerRequest& request) const;
    bool isOwnOrigin(QByteArrayView origin) const;
    ServerResponse textResponse(const ServerRequest& request, int status, QByteArrayView text) const;
    ServerResponse emptyResponse(const ServerRequest& request, int status) const;

    LocalStorageService& m_storage;
    StreamSessions& m_sessions;
    IdentitySource m_identity;
    Options m_options;
    QByteArray m_secret;
    QTcpServer* m_server = nullptr;
    // One context for every connection: the key is parsed once and sessions resume across
    // connections.
    std::unique_ptr<TlsContext> m_tls;
    QList<HttpConnection*> m_connections;
    qint64 m_refused = 0;
    QTimer m_trimTimer;
    std::optional<int> m_port;
    // Callers that arrive while the identity is being made wait for the same start.
    bool m_starting = false;
};

}  // namespace appshell
