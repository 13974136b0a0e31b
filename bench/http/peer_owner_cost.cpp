// The cost of the peer-owner check the host makes for every accepted connection: the look-up
// for one loopback connection, through the kernel's socket diagnostics and through the /proc
// tables (the fallback), timed over many calls. Built and run by run.sh.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>

#include "platform/PeerOwner.h"
#include "platform/Socket.h"

using namespace nelvo::platform;

namespace {

double MicrosecondsPerCall(int server, TOwnerSource source, int calls) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i)
        if (PeerSocketOwner(server, source).Result != TOwnerResult::Found) return -1;
    const std::chrono::duration<double, std::micro> spent =
        std::chrono::steady_clock::now() - start;
    return spent.count() / calls;
}

}  // namespace

int main() {
    int error = 0;
    TSocket listener = ListenOnLocalhost(0, 0, error);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(LocalPort(listener.Handle())));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    TSocket client(::socket(AF_INET, SOCK_STREAM, 0));
    if (::connect(client.Handle(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return 1;
    TSocket server(::accept(listener.Handle(), nullptr, nullptr));
    MicrosecondsPerCall(server.Handle(), TOwnerSource::Kernel, 1000);  // warm up
    std::printf("%.1f %.1f\n", MicrosecondsPerCall(server.Handle(), TOwnerSource::Kernel, 20000),
                MicrosecondsPerCall(server.Handle(), TOwnerSource::ProcTables, 2000));
    return 0;
}
