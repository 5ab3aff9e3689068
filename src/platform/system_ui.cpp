#include "platform/system_ui.h"

namespace appshell {

namespace {
SystemUi* overrideUi = nullptr;
}

SystemUi& SystemUi::instance()
{
    if (overrideUi)
        return *overrideUi;
    static SystemUi desktop;
    return desktop;
}

void SystemUi::setInstance(SystemUi* ui) { overrideUi = ui; }

}  // namespace appshell
