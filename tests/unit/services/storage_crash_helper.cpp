// Saves one document over and over until it is killed. Used by the crash test: whenever the
// process dies, the document on disk must still read back whole.
//   storage_crash_helper <root folder>
// Prints "saved" once the first save has finished, then "w" as each later save begins.
#include "common/logger.h"
#include "services/crypto_service.h"
#include "services/local_storage_service.h"

#include <QCoreApplication>
#include <cstdio>

using namespace appshell;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    setLogSink([](const QString&) {});
    CryptoService crypto("crash-test");
    crypto.init();
    LocalStorageService storage(QString::fromLocal8Bit(argv[1]), crypto);
    storage.init();
    // Counting on from the last saved document shows progress across kills.
    long long n = 0;
    if (auto last = storage.readJson(StorageNamespace::projects, QStringLiteral("p1/doc")))
        n = last->at("data").value("n", 0LL) + 1;
    for (bool first = true;; ++n, first = false) {
        // Large enough that a kill often lands in the middle of a write.
        Json data {{"n", n}, {"blob", std::string(256 * 1024, char('a' + n % 26))}};
        if (!first) {
            std::puts("w");
            std::fflush(stdout);
        }
        // Through the store's writer thread, as the page's SAVE goes.
        QCoro::waitFor(storage.saveRecordAsync(StorageNamespace::projects, QStringLiteral("p1/doc"), std::move(data)));
        if (first) {
            std::puts("saved");
            std::fflush(stdout);
        }
    }
}
