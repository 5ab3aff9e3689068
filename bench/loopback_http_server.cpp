// The loopback HTTP server the network benchmarks run against, in a process of its own so that
// the client being measured and curl share nothing with it. Prints its port, then serves:
//   /big?size=N   N bytes of pattern data with Content-Length (default 1 GiB)
//   /small.json   a small JSON document
#include "fixtures/http_fixture_server.h"

#include <QCoreApplication>
#include <QUrlQuery>
#include <cstdio>

using namespace appshell::test;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    HttpFixtureServer server(HttpFixtureServer::Scheme::http, argc > 1 ? quint16(std::atoi(argv[1])) : 0);
    server.on("/big", [](const FixtureRequest& request) {
        const QUrlQuery query(QString::fromLatin1(request.target.mid(request.target.indexOf('?') + 1)));
        const qint64 size = query.hasQueryItem(QStringLiteral("size"))
                                ? query.queryItemValue(QStringLiteral("size")).toLongLong()
                                : qint64(1) << 30;
        return FixtureResponse::generated(size);
    });
    server.on("/small.json",
              FixtureResponse::text(R"({"id":42,"name":"small","tags":["a","b"],"ok":true})", "application/json"));
    std::printf("%d\n", server.port());
    std::fflush(stdout);
    return app.exec();
}
