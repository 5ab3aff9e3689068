// A shell process without a window that ends as it is told once its core has started: by a
// fault, by abort(), or cleanly. Used by the crash-record test; XDG_DATA_HOME picks its data
// folder.
//   crash_record_helper segv|abort|clean
#include "app/core_services.h"
#include "common/settings.h"
#include "diagnostics/error_report.h"
#include "diagnostics/log_store.h"
#include "diagnostics/task.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdlib>
#include <cstring>

using namespace appshell;

namespace {

// A store through a pointer the compiler cannot see is null.
volatile int* volatile g_nowhere = nullptr;

QCoro::Task<> startThenEnd(CoreServices* core, const char* how)
{
    try {
        co_await core->start({});
    } catch (...) {
        // No configuration or server is needed here: the record is in place before either.
    }
    core->logStore().flushSync();
    if (std::strcmp(how, "segv") == 0)
        *g_nowhere = 1;
    if (std::strcmp(how, "abort") == 0)
        std::abort();
    QCoreApplication::exit(0);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    installCaptureHooks();
    QCoreApplication app(argc, argv);
    settings::applyApplicationIdentity();
    CoreServices core(PlatformServices::native(settings::appId()), LogStore::instance(),
                      CoreServices::Options::fromSettings());
    startDetached(startThenEnd(&core, argv[1]));
    const int code = app.exec();
    core.logStore().flushSync();
    return code;
}
