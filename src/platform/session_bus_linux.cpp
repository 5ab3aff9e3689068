#include "platform/session_bus.h"

#include <QDBusConnection>
#include <QThreadPool>

namespace appshell {

void connectSessionBusAhead()
{
    // The connection belongs to Qt's bus thread, not to the pool thread that asks for it; a
    // failure is seen again, and reported, by whoever uses the bus.
    QThreadPool::globalInstance()->start([] { QDBusConnection::sessionBus(); });
}

}  // namespace appshell
