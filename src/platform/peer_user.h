// Who is at the other end of a loopback TCP connection.
#pragma once

#include <QtGlobal>
#include <optional>

namespace appshell {

// The user id that owns the client socket of an accepted TCP connection on this host, or nullopt
// when the kernel cannot tell (the client is gone, or the connection is not local). The lookup
// asks the kernel's socket diagnostics for the one socket whose ends mirror the accepted one,
// and falls back to reading /proc/net/tcp when that interface is missing.
std::optional<uint> localPeerUid(qintptr acceptedDescriptor);

// The user id of the process at the other end of a connected local (Unix domain) socket, as the
// kernel recorded it when the connection was made (SO_PEERCRED), or nullopt when it cannot tell.
std::optional<uint> unixPeerUid(qintptr socketDescriptor);

// The user id this process runs as.
uint currentUid();

}  // namespace appshell
