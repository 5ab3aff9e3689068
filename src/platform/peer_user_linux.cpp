#include "platform/peer_user.h"

#ifndef __linux__
#error "peer_user_linux.cpp is for Linux only"
#endif

#include <QByteArray>
#include <QFile>
#include <QList>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace appshell {

namespace {

struct Ends {
    sockaddr_in local {};  // the server's end of the accepted connection
    sockaddr_in peer {};   // the client's end
};

std::optional<Ends> endsOf(int fd)
{
    Ends ends;
    socklen_t length = sizeof ends.local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.local), &length) != 0 || ends.local.sin_family != AF_INET)
        return std::nullopt;
    length = sizeof ends.peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.peer), &length) != 0 || ends.peer.sin_family != AF_INET)
        return std::nullopt;
    return ends;
}

// One exact lookup (no dump): the kernel answers with the single socket that matches the
// four-tuple, or with ENOENT.
std::optional<uint> uidBySockDiag(const Ends& ends)
{
    const int sock = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (sock < 0)
        return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request {};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    // The client's socket: its source is the peer end, its destination our end.
    request.body.id.idiag_sport = ends.peer.sin_port;
    request.body.id.idiag_dport = ends.local.sin_port;
    std::memcpy(request.body.id.idiag_src, &ends.peer.sin_addr, sizeof ends.peer.sin_addr);
    std::memcpy(request.body.id.idiag_dst, &ends.local.sin_addr, sizeof ends.local.sin_addr);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    std::optional<uint> uid;
    if (::sendto(sock, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel)
        == ssize_t(sizeof request)) {
        alignas(nlmsghdr) char buffer[8192];
        const ssize_t received = ::recv(sock, buffer, sizeof buffer, 0);
        // The answer is one message: the socket's description, or an error (ENOENT: no such
        // socket). Dumps are never asked for, so nothing else follows.
        nlmsghdr header {};
        if (received >= ssize_t(sizeof header)) {
            std::memcpy(&header, buffer, sizeof header);
            inet_diag_msg message {};
            const size_t offset = NLMSG_HDRLEN;
            if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && size_t(received) >= offset + sizeof message) {
                std::memcpy(&message, buffer + offset, sizeof message);
                if (message.id.idiag_sport == ends.peer.sin_port && message.id.idiag_dport == ends.local.sin_port)
                    uid = message.idiag_uid;
            }
        }
    }
    ::close(sock);
    return uid;
}

// "0100007F:1F90" as /proc/net/tcp writes an IPv4 end: the address in host byte order, the port.
QByteArray procEnd(const sockaddr_in& end)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", end.sin_addr.s_addr, unsigned(ntohs(end.sin_port)));
    return QByteArray(text);
}

std::optional<uint> uidByProcNetTcp(const Ends& ends)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    const QByteArray local = procEnd(ends.peer);
    const QByteArray remote = procEnd(ends.local);
    table.readLine();  // column titles
    while (!table.atEnd()) {
        // "sl local rem st tx:rx tr:when retrnsmt uid ..."
        const QList<QByteArray> fields = table.readLine().simplified().split(' ');
        if (fields.size() > 7 && fields[1] == local && fields[2] == remote) {
            bool ok = false;
            const uint uid = fields[7].toUInt(&ok);
            if (ok)
                return uid;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<uint> localPeerUid(qintptr acceptedDescriptor)
{
    const std::optional<Ends> ends = endsOf(int(acceptedDescriptor));
    if (!ends)
        return std::nullopt;
    if (const std::optional<uint> uid = uidBySockDiag(*ends))
        return uid;
    return uidByProcNetTcp(*ends);
}

std::optional<uint> unixPeerUid(qintptr socketDescriptor)
{
    ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0
        || length != sizeof credentials)
        return std::nullopt;
    return uint(credentials.uid);
}

uint currentUid() { return uint(::geteuid()); }

}  // namespace appshell
