// An application object whose event delivery turns escaped exceptions into "Platform" error
// records instead of ending the process.
#pragma once

#include "diagnostics/error_report.h"

#include <exception>

namespace appshell {

template <typename Base>
class GuardedApplication : public Base {
public:
    using Base::Base;

    bool notify(QObject* receiver, QEvent* event) override
    {
        try {
            return Base::notify(receiver, event);
        } catch (...) {
            reportError(QStringLiteral("Platform"), std::current_exception());
            return false;
        }
    }
};

}  // namespace appshell
