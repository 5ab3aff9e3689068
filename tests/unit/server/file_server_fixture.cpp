/*
 * Gives each test a fresh FileServer over a temporary data root. SetUp initialises the crypto
 * service, then the storage service on that root, then starts the server with the shared test
 * identity and the subclass's options, and records the port it reports. Clients made by connect
 * carry the run's path secret as their prefix, so test targets can be written as plain routes such
 * as /health.
 */
#include "unit/server/file_server_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace appshell::test {

const TlsIdentity& testIdentity()
{
    // A function-local static, so it is generated on the first call and shared by every fixture
    // and every server built in these tests; each client's single trusted certificate therefore
    // matches whichever server it reaches.
    static const TlsIdentity identity = TlsIdentity::generate();
    return identity;
}

void FileServerFixture::SetUp()
{
    ASSERT_TRUE(m_root.isValid());
    m_crypto.init();
    m_storage = std::make_unique<LocalStorageService>(m_root.path(), m_crypto);
    m_storage->init();
    m_server = std::make_unique<FileServer>(
        *m_storage, m_sessions, [] { return testIdentity(); }, options());
    // The ASSERT below ends SetUp early when start gives no positive port, so no test body runs
    // without a listening server.
    m_port = run(m_server->start());
    ASSERT_GT(m_port, 0);
}

// Destroys the server in TearDown, ahead of the fixture's remaining members.
void FileServerFixture::TearDown() { m_server.reset(); }

QString FileServerFixture::writeFile(const QString& relativePath, const QByteArray& data)
{
    const QString path = m_root.filePath(relativePath);
    // Creates missing parent folders, so nested paths such as projects/p1/doc.txt work on an empty
    // root.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(data);
    return path;
}

std::unique_ptr<HttpsClient> FileServerFixture::connectWithoutSecret()
{
    auto client = std::make_unique<HttpsClient>(m_port, testIdentity().certificate());
    EXPECT_TRUE(client->isConnected()) << client->socket().errorString().toStdString();
    return client;
}

std::unique_ptr<HttpsClient> FileServerFixture::connect()
{
    auto client = connectWithoutSecret();
    client->setPathPrefix(prefix());
    return client;
}

std::optional<RawResponse> FileServerFixture::get(const QByteArray& target, const QByteArray& extraHeaders,
                                                  const QByteArray& method)
{
    // Each call opens a connection of its own; the temporary client is destroyed only after
    // request has returned its parsed response.
    return connect()->request(method, target, extraHeaders);
}

}  // namespace appshell::test
