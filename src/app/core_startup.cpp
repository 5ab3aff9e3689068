#include "app/core_startup.h"

#include "app/app_variant.h"
#include "diagnostics/log_store.h"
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
    // The app variant and the configuration start together with the file server, and the step
    // waits for them. The variant only reads a file, and the configuration's query names the
    // variant's project, so the variant comes first. initConfig never throws.
    AppVariant::instance().load();
    co_await GlobalStateService::instance().initConfig();
}

}  // namespace appshell
