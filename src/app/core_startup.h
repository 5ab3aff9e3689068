// The start-up order of the core services, shared by the shell window and the headless tools.
#pragma once

#include "bridge/handler_context.h"

#include <QCoro/QCoroTask>
#include <functional>

namespace appshell {

struct StartupHooks {
    // Puts the root view on screen; called right after the log store is open.
    std::function<void()> showRootView;
    // Tells the shell that the local services (storage) are ready.
    std::function<void()> servicesReady;
};

// The private data folder, crypto, log store, the app-link source (not awaited), root view, local storage, services ready, then the file server, the app
// variant and the configuration together. Failures propagate to the caller, which runs this
// through startDetached so that they become "Uncaught" error records.
QCoro::Task<> runCoreStartup(StartupHooks hooks);

// What the bridge handlers of this process work with: the process-wide services, the local file
// server's address, the application support folder, the orderly exit and the app links; the
// app-link service's browser opener cannot open on this platform, so LAUNCH_URL hands URLs to the
// desktop. The one place that wires the handlers to production
// services; every bridge of the process shares the result.
//
// Call it once the application identity is set (the store's folder and the application support
// folder follow from it) and after the window has installed its Save As dialog, if it has one.
// It only takes references: nothing is started, read or logged here.
HandlerServices productionHandlerServices();

}  // namespace appshell
