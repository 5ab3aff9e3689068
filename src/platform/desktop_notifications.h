// Desktop notifications: shown by the desktop's notification server, activated by the user.
//
// Every call waits for the server without blocking the event loop and for a bounded time; a
// server that is missing, gone or silent makes the call fail with a text that says so.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace appshell {

class DesktopNotifications {
public:
    enum class Urgency { low, normal, critical };

    struct Request {
        // The server's id of a shown notification this one replaces; 0 for a new one.
        uint32_t replacesId = 0;
        QString title;
        QString body;
        // A freedesktop icon name ("mail-unread"), or empty.
        QString iconName;
        // An absolute image file shown instead of the icon name, or empty.
        QString imagePath;
        Urgency urgency = Urgency::normal;
        // The freedesktop category hint, or empty.
        QString category;
    };

    // The user activated a notification (clicked it, pressed a button or sent a reply).
    struct Activation {
        uint32_t id = 0;               // the server's id
        QString actionKey;             // "default" for a click on the notification itself
        QString activationToken;       // for raising the window; empty when the server sends none
        std::optional<QString> input;  // the text of an inline reply
    };
    using ActivationHandler = std::function<void(const Activation&)>;

    virtual ~DesktopNotifications() = default;

    // Fails (AppError) when no server answers: call it before relying on the others.
    virtual QCoro::Task<> probe() = 0;
    // Shows (or replaces) a notification; answers the server's id. Throws AppError.
    virtual QCoro::Task<uint32_t> show(Request request) = 0;
    // Called on the event loop for each activation.
    virtual void setActivationHandler(ActivationHandler handler) = 0;
    // Called when the server went away or was replaced: the ids it gave mean nothing any more.
    virtual void setServerResetHandler(std::function<void()> handler) = 0;

    // The desktop's (org.freedesktop.Notifications on the session bus).
    static std::unique_ptr<DesktopNotifications> create();
};

}  // namespace appshell
