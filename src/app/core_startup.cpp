#include "app/core_startup.h"

#include "services/app_variant.h"
#include "bridge/bridge_hooks.h"
#include "diagnostics/log_store.h"
#include "server/file_server.h"
#include "services/crypto_service.h"
#include "services/global_state_service.h"
#include "services/local_storage_service.h"

namespace appshell {

QCoro::Task<> runCoreStartup(StartupHooks hooks)
{
    CryptoService::instance().init();
    co_await LogStore::instance().open();
    if (hooks.showRootView)
        hooks.showRootView();
    LocalStorageService::instance().init();
    if (hooks.servicesReady)
        hooks.servicesReady();
    // The file server, the app variant and the configuration start together. The step waits for
    // all of them and then fails with the first failure, so one failure never cuts another
    // start short. (The server logs its own failure; initConfig never throws.) The variant only
    // reads a file, and the configuration's query names the variant's project, so the variant
    // is loaded before the configuration starts.
    bridge_hooks::setLocalServerUrlSource([] { return FileServer::instance().baseUrl(); });
    QCoro::Task<int> serverStart = FileServer::instance().start();
    AppVariant::instance().load();
    QCoro::Task<> configStart = GlobalStateService::instance().initConfig();
    std::exception_ptr failure;
    try {
        co_await std::move(serverStart);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await std::move(configStart);
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace appshell
