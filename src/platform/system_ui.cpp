/*
 * Holds the one process-wide default SystemUi, whose requests have no effect.
 */
#include "platform/system_ui.h"

namespace appshell {

SystemUi& SystemUi::instance()
{
    static SystemUi desktop;
    return desktop;
}

}  // namespace appshell
