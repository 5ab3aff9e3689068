// What the local server pays per accepted connection to learn who is at the other end: the
// kernel lookup of the client socket's owner, beside the accept it follows.
#include "platform/peer_user.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A listening socket on 127.0.0.1 and one accepted connection to it.
struct Loopback {
    int listener = -1;
    int client = -1;
    int accepted = -1;
    sockaddr_in address {};

    Loopback()
    {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        ::listen(listener, 64);
        connectOne();
    }
    ~Loopback()
    {
        closeOne();
        ::close(listener);
    }
    void connectOne()
    {
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
        accepted = ::accept(listener, nullptr, nullptr);
    }
    void closeOne()
    {
        // A reset instead of a close handshake: no TIME_WAIT, so ports do not run out.
        const linger reset {1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(accepted);
        ::close(client);
    }
};

void BM_PeerUidLookup(benchmark::State& state)
{
    Loopback loopback;
    for (auto _ : state) {
        const std::optional<uint> uid = appshell::localPeerUid(loopback.accepted);
        if (!uid || *uid != appshell::currentUid())
            state.SkipWithError("the lookup did not find this process's user");
        benchmark::DoNotOptimize(uid);
    }
}
BENCHMARK(BM_PeerUidLookup);

// The accept and close that every connection costs anyway, for scale.
void BM_ConnectAcceptClose(benchmark::State& state)
{
    Loopback loopback;
    loopback.closeOne();
    for (auto _ : state) {
        loopback.connectOne();
        loopback.closeOne();
    }
    loopback.connectOne();
}
BENCHMARK(BM_ConnectAcceptClose);

}  // namespace

BENCHMARK_MAIN();
