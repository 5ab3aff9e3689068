// What the main web view's host needs from the shell window.
#pragma once

#include "services/global_app_config.h"

#include <QColor>
#include <QString>
#include <optional>

namespace appshell {

class WebViewShell {
public:
    virtual ~WebViewShell() = default;
    virtual bool onScreen() const = 0;
    virtual void showError(const QString& message) = 0;
    // loadSdk's state update: not ready, fresh overlay, phase running.
    virtual void pageStarting() = 0;
    // `readyReceived` was set.
    virtual void pageReady() = 0;
    virtual void setBackgroundColor(const QColor& colour) = 0;
    virtual std::optional<GlobalAppConfig> config() const = 0;
};

}  // namespace appshell
