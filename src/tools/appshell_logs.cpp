// appshell-logs: prints the decrypted lines of a log folder or of a shared logs.zip, in the
// order they were written. For support staff who receive a user's logs.
#include "app/command_line.h"
#include "common/settings.h"
#include "diagnostics/log_reader.h"
#include "services/crypto_service.h"

#include <QCoreApplication>
#include <cstdio>

using namespace appshell;

int main(int argc, char* argv[])
{
    const CommandLine command = parseCommandLine(
        argumentsOf(argc, argv),
        CommandLineForm {
            .program = QStringLiteral("appshell-logs"),
            .synopsis = QStringLiteral("<data folder | log folder | logs.zip>"),
            .description = QStringLiteral("Prints the decrypted log lines, oldest day and file first.\n"
                                          "A file that cannot be decrypted is reported on stderr and skipped."),
            .minArguments = 1,
            .maxArguments = 1,
        });
    if (command.exitCode)
        return command.print();
    QCoreApplication app(argc, argv);
    const QStringList args = command.arguments;
    // The key is derived in memory only; nothing about it is printed.
    CryptoService crypto(settings::cryptoPassphrase());
    crypto.init();
    int failures = 0;
    try {
        readLogs(args[0], crypto, [&](const LogFile& file) {
            if (!file.error.isEmpty()) {
                ++failures;
                std::fprintf(stderr, "appshell-logs: %s: %s\n", qPrintable(file.name), qPrintable(file.error));
                return;
            }
            const QByteArray bytes = file.text.toUtf8();
            std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "appshell-logs: %s\n", e.what());
        return 1;
    }
    return failures == 0 ? 0 : 1;
}
