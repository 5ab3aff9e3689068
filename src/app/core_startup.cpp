#include "app/core_startup.h"

#include "app/app_variant.h"
#include "diagnostics/log_store.h"
#include "services/crypto_service.h"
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
    AppVariant::instance().load();
}

}  // namespace appshell
