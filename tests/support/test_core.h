// A composition root for tests: this system's platform objects (or the test's doubles), a log
// store and a key of its own, on a folder the test chooses. Tests that need the services of a
// real process build one of these instead of reaching for anything process-wide, so two tests
// never share a store.
#pragma once

#include "app/core_services.h"
#include "common/settings.h"
#include "diagnostics/log_store.h"
#include "platform/save_dialog.h"
#include "server/tls_identity.h"
#include "services/crypto_service.h"

#include <QString>
#include <QTemporaryDir>
#include <memory>

namespace appshell::test {

class TestCore {
public:
    explicit TestCore(const QString& folder,
                      PlatformServices platform = PlatformServices::native(QStringLiteral("dev.appshell.test")))
        : crypto(settings::cryptoPassphrase()), log(LogStore::Options {.appSupportDir = folder, .crypto = &crypto}),
          core(std::move(platform), log, optionsFor(folder))
    {
        crypto.init();
    }

    static CoreServices::Options optionsFor(const QString& folder)
    {
        CoreServices::Options options = CoreServices::Options::fromSettings();
        options.appSupportDir = folder;
        // No test asks the real mirrors; one that needs a configuration serves its own.
        options.configMirrors = {};
        options.tlsIdentity = [folder] { return TlsIdentity::loadOrCreate(folder); };
        // A test process is not the shell: its fatal signals stay the test runner's.
        options.recordCrashes = false;
        return options;
    }

    HandlerServices handlerServices() { return core.handlerServices(*saveDialog); }

    CryptoService crypto;
    LogStore log;
    std::unique_ptr<SaveDialog> saveDialog = SaveDialog::unavailable();
    CoreServices core;
};

// One root for a whole benchmark process, on a scratch folder. Never destroyed: benchmarks end
// with the process, after their application object.
inline TestCore& scratchRoot()
{
    static QTemporaryDir* folder = new QTemporaryDir;
    static TestCore* root = new TestCore(folder->path());
    return *root;
}

}  // namespace appshell::test
