#include "app/core_startup.h"

#include "app/app_variant.h"
#include "diagnostics/log_store.h"
#include "server/file_server.h"
#include "services/crypto_service.h"
#include "services/global_state_service.h"
#include "services/local_storage_service.h"

#include <exception>

namespace appshell {

namespace {
QCoro::Task<> startFileServer() { co_await FileServer::instance().start(); }
QCoro::Task<> loadAppVariant()
{
    AppVariant::instance().load();
    co_return;
}
}  // namespace

QCoro::Task<> runCoreStartup(StartupHooks hooks)
{
    CryptoService::instance().init();
    co_await LogStore::instance().open();
    if (hooks.showRootView)
        hooks.showRootView();
    LocalStorageService::instance().init();
    if (hooks.servicesReady)
        hooks.servicesReady();
    // The file server, the app variant and the configuration start together; the wait ends when
    // all three have ended and then fails with the first failure.
    QCoro::Task<> tasks[] = {startFileServer(), loadAppVariant(), GlobalStateService::instance().initConfig()};
    std::exception_ptr first;
    for (QCoro::Task<>& task : tasks) {
        try {
            co_await std::move(task);
        } catch (...) {
            if (!first)
                first = std::current_exception();
        }
    }
    if (first)
        std::rethrow_exception(first);
}

}  // namespace appshell
