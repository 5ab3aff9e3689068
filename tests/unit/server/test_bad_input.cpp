// Broken, oversized and stalled requests end in a 4xx or a closed connection, never a crash or
// an unbounded buffer.
#include "unit/server/file_server_fixture.h"

#include <QElapsedTimer>

using namespace appshell;
using namespace appshell::test;

namespace {

class BadInputTest : public FileServerFixture {
protected:
    FileServer::Options options() const override
    {
        FileServer::Options options;
        options.limits.idleTimeoutMs = 400;
        options.handshakeTimeoutMs = 400;
        return options;
    }
};

}  // namespace

TEST_F(BadInputTest, MalformedHeadsAreRejectedAndTheConnectionCloses)
{
    struct Row {
        QByteArray raw;
        int status;
    };
    const Row rows[] = {
        {"GET /health\r\n\r\n", 400},
        {"GET  /health HTTP/1.1\r\n\r\n", 400},
        {"GET health HTTP/1.1\r\n\r\n", 400},
        {"GET /health HTTP/1.1\r\nno colon here\r\n\r\n", 400},
        {"\x16\x03\x01garbage\r\n\r\n", 400},
        {"GET /health HTTP/2.0\r\n\r\n", 505},
        {"GET /health HTTP/1.1\r\nX-Big: " + QByteArray(20000, 'a') + "\r\n\r\n", 431},
        // Oversized even before the head ends.
        {"GET /health HTTP/1.1\r\nX-Big: " + QByteArray(40000, 'a'), 431},
    };
    for (const Row& row : rows) {
        auto client = connect();
        client->send(row.raw);
        const std::optional<RawResponse> response = client->readResponse();
        ASSERT_TRUE(response) << row.raw.left(40).constData();
        EXPECT_EQ(response->status, row.status) << row.raw.left(40).constData();
        EXPECT_EQ(response->header("connection").value_or("?"), "close");
        EXPECT_TRUE(client->waitForClose(2000)) << row.raw.left(40).constData();
    }
    // The server still answers.
    EXPECT_EQ(get("/health")->body, "OK");
}

TEST_F(BadInputTest, StalledClientsAreDisconnected)
{
    // A head that never completes, even when its bytes keep trickling in.
    auto partial = connect();
    partial->send("GET /health HTTP/1.1\r\n");
    auto trickle = connect();
    auto idle = connect();
    ASSERT_TRUE(idle->request("GET", "/health"));  // then stays silent on a kept-alive connection

    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 1500 && trickle->isConnected()) {
        trickle->send("X");
        spinUntil([] { return false; }, 50);
    }
    EXPECT_FALSE(trickle->isConnected());
    EXPECT_TRUE(partial->waitForClose(2000));
    EXPECT_TRUE(idle->waitForClose(2000));

    // A TCP peer that never starts the TLS handshake.
    QTcpSocket raw;
    raw.connectToHost(QHostAddress::LocalHost, quint16(m_port));
    ASSERT_TRUE(spinUntil([&] { return raw.state() == QAbstractSocket::ConnectedState; }));
    EXPECT_TRUE(spinUntil([&] { return raw.state() == QAbstractSocket::UnconnectedState; }, 3000));
}

TEST_F(BadInputTest, AClientThatStopsReadingIsDropped)
{
    writeFile(QStringLiteral("projects/p1/big.bin"), QByteArray(32 * 1024 * 1024, 'b'));
    auto client = connect();
    client->pauseReading(true);
    client->sendRequest("GET", "/projects/p1/big.bin");
    // Nothing moves for longer than the idle time: the server gives the response up.
    EXPECT_TRUE(spinUntil([&] { return m_server->findChildren<TlsSocket*>().isEmpty(); }, 4000));
}
