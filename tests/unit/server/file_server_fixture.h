// A FileServer on temporary folders, started on a real loopback port.
#pragma once

#include "server/file_server.h"
#include "server/stream_sessions.h"
#include "services/crypto_service.h"
#include "services/local_storage_service.h"
#include "support/test_support.h"
#include "unit/server/https_client.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

namespace appshell::test {

// One identity for the whole test binary: RSA key generation takes a while.
const TlsIdentity& testIdentity();

class FileServerFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes `data` at `relativePath` below the data root; gives the absolute path.
    QString writeFile(const QString& relativePath, const QByteArray& data);
    // A client as the shell's own page is one: its request targets are below the run's secret.
    std::unique_ptr<HttpsClient> connect();
    // A client that knows only the port.
    std::unique_ptr<HttpsClient> connectWithoutSecret();
    // "/" + the run's secret.
    QByteArray prefix() const { return '/' + m_server->pathSecret().toLatin1(); }
    // One request on a fresh connection, below the secret.
    std::optional<RawResponse> get(const QByteArray& target, const QByteArray& extraHeaders = {},
                                   const QByteArray& method = "GET");

    virtual FileServer::Options options() const { return {}; }

    QTemporaryDir m_root;
    CryptoService m_crypto {QStringLiteral("file-server-tests")};
    std::unique_ptr<LocalStorageService> m_storage;
    StreamSessions m_sessions;
    std::unique_ptr<FileServer> m_server;
    int m_port = 0;
};

}  // namespace appshell::test
