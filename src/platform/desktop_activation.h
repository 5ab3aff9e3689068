// What a launch asks of the running shell: open these links (none: just come to the front), with
// the tokens the desktop gave the launch so that the running window may take the focus.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace appshell {

struct Activation {
    QStringList uris;
    // Wayland's xdg-activation token (XDG_ACTIVATION_TOKEN of the launch), or empty.
    QString activationToken;
    // The X11 startup notification id (DESKTOP_STARTUP_ID of the launch), or empty.
    QString startupId;

    // The launch's own tokens, read from its environment.
    static Activation fromEnvironment(QStringList uris);
    // The token the window system wants for focusing a window: the Wayland one, else the X11 one.
    QString focusToken() const { return activationToken.isEmpty() ? startupId : activationToken; }

    // org.freedesktop.Application's platform-data ("activation-token", "desktop-startup-id").
    QVariantMap platformData() const;
    static Activation fromPlatformData(QStringList uris, const QVariantMap& data);
};

}  // namespace appshell
