// The start-up order of the core services, shared by the shell window and the headless tools.
#pragma once

#include <QCoro/QCoroTask>
#include <functional>

namespace appshell {

struct StartupHooks {
    // Puts the root view on screen; called right after the log store is open.
    std::function<void()> showRootView;
    // Tells the shell that the local services (storage) are ready.
    std::function<void()> servicesReady;
};

// Crypto, log store, root view, local storage, services ready, then the file server, the app
// variant and the configuration together. Failures propagate to the caller, which runs this
// through startDetached so that they become "Uncaught" error records.
QCoro::Task<> runCoreStartup(StartupHooks hooks);

}  // namespace appshell
