// Runs the FileServer on fixed folders for load tests: prints "PORT <n>", "BASE <path>" (the path
// every route is below: "/" + the run's secret) and, when a key and IV are given, "SID <stream
// id>" of a stream session for "/decrypt-audio"; then serves until killed.
//   server_bench_host <data root> <tls folder> [<key hex> <iv hex>]
#include "common/allocator.h"
#include "common/logger.h"
#include "server/file_server.h"
#include "server/stream_sessions.h"
#include "services/crypto_service.h"
#include "services/local_storage_service.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

using namespace appshell;

int main(int argc, char** argv)
{
    // As the shell and appshell-bridge do.
    allocator::configure();
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3 && args.size() != 5) {
        std::fprintf(stderr, "usage: %s <data root> <tls folder> [<key hex> <iv hex>]\n", argv[0]);
        return 2;
    }
    // Error lines go to stderr; there is no log store in this process.
    setLogSink([](const QString& line) { std::fprintf(stderr, "%s\n", qPrintable(line)); });

    const QString tlsFolder = args[2];
    FileServer::Options options;
    // Tuning experiments: SERVER_CHUNK and SERVER_HIGH_WATER override the write limits.
    if (qEnvironmentVariableIsSet("SERVER_CHUNK"))
        options.limits.chunkSize = qEnvironmentVariableIntValue("SERVER_CHUNK");
    if (qEnvironmentVariableIsSet("SERVER_HIGH_WATER"))
        options.limits.writeHighWater = qEnvironmentVariableIntValue("SERVER_HIGH_WATER");
    CryptoService crypto(QStringLiteral("server-bench"));
    crypto.init();
    LocalStorageService storage(args[1], crypto);
    storage.init();
    StreamSessions sessions;
    FileServer server(
        storage, sessions, [tlsFolder] { return TlsIdentity::loadOrCreate(tlsFolder); }, options);
    QTimer::singleShot(0, &app, [&] {
        QCoro::connect(server.start(), &app, [&](int port) {
            std::printf("PORT %d\n", port);
            std::printf("BASE /%s\n", qPrintable(server.pathSecret()));
            if (args.size() == 5)
                std::printf("SID %s\n", qPrintable(sessions.initStream(QStringLiteral("bench"), args[3], args[4])));
            std::fflush(stdout);
        });
    });
    return app.exec();
}
