// The session bus's connection, made ahead of its first use.
#pragma once

namespace appshell {

// Starts connecting to the session bus on a pool thread; call it right after the application
// object is made. Qt's accessibility bridge connects when the first window is shown, on the main
// thread, and where no bus address is set libdbus first starts a bus (dbus-launch) and waits for
// it: tens of milliseconds between the window and its first frame. Started here, the connection
// is ready by then; a user that comes first waits only for what is left of it.
void connectSessionBusAhead();

}  // namespace appshell
