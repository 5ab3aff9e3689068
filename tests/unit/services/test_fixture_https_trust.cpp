// Its own executable: trusting the fixture certificate changes the whole process.
#include "fixtures/http_fixture_server.h"
#include "services/app_dio.h"
#include "support/test_support.h"

using namespace appshell;
using namespace appshell::test;

TEST(HttpFixtureServer, HttpsSucceedsOnceTheProcessTrustsTheFixtureCertificate)
{
    // The fixture serves HTTPS and answers If-None-Match "v1" on /config with 304.
    HttpFixtureServer server(HttpFixtureServer::Scheme::https);
    server.onWithEtag("/config", "{\"a\":1}", "\"v1\"");
    // Trust is set before the first request; the handshake with the fixture depends on it.
    HttpFixtureServer::trustCertificateInThisProcess();
    AppDio dio;
    const HttpResponse first = run(dio.get(server.url(QStringLiteral("/config"))));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, QByteArray("{\"a\":1}"));
    // Sending back the tag set with onWithEtag gets a 304 with an empty body.
    const HttpResponse again = run(dio.get(server.url(QStringLiteral("/config")), {{"If-None-Match", "\"v1\""}}));
    EXPECT_EQ(again.status, 304);
    EXPECT_TRUE(again.body.isEmpty());
}
