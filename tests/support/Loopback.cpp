#include "support/Loopback.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/win32/WinSock.h"
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#endif

#include <thread>

namespace nelvo::test {

namespace {

// An IPv4 TCP socket that child processes do not inherit; on Windows an invalid one when
// WinsockReady reports false.
platform::TSocket NewTcpSocket() {
#ifdef _WIN32
    if (!platform::win::WinsockReady()) return {};
    return platform::TSocket(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
#else
    return platform::TSocket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
#endif
}

}  // namespace

// The loop has no upper bound: it returns the first port whose probe listener is valid. The probe
// socket is a temporary that goes at the end of the condition.
std::int32_t FreePort(std::int32_t from) {
    int error = 0;
    for (std::int32_t port = from;; ++port)
        if (platform::ListenOnLocalhost(port, 0, error).Valid()) return port;
}

platform::TSocket ConnectLoopback(std::int32_t port, bool patient) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Patient means 200 attempts about 10 ms apart, roughly two seconds; otherwise there is a
    // single attempt.
    for (int attempt = 0; attempt < (patient ? 200 : 1); ++attempt) {
        // A refused connect leaves a Winsock socket unusable: each attempt takes a fresh one.
        platform::TSocket socket = NewTcpSocket();
        // Failing to make a socket ends the attempts at once rather than retrying.
        if (!socket.Valid()) return {};
        if (::connect(socket.Handle(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return socket;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

std::string ReadToClose(platform::SocketHandle socket, std::chrono::milliseconds limit) {
    std::string text;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Waits in 100 ms slices so the deadline is rechecked between them; a wait that is not
        // Ready loops again until the deadline passes.
        if (platform::WaitSocket(socket, false, 100) != platform::TWaitResult::Ready) continue;
        int error = 0;
        const long count = platform::ReceiveBytes(socket, buffer, sizeof buffer, 0, error);
        // Zero (peer closed) or a negative count (error) stops reading and returns what arrived so
        // far.
        if (count <= 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
}

bool SendAll(platform::SocketHandle socket, const std::string& bytes) {
    int error = 0;
    // The error code is dropped; the result is SendBytes' own success.
    return platform::SendBytes(socket, bytes, 10000, error);
}

bool MakeBlocking(platform::SocketHandle socket) {
#ifdef _WIN32
    u_long nonBlocking = 0;
    // FIONBIO with zero clears non-blocking mode.
    return ::ioctlsocket(socket, FIONBIO, &nonBlocking) == 0;
#else
    const int flags = ::fcntl(socket, F_GETFL);
    // Keeps every other flag and clears only O_NONBLOCK; a failed F_GETFL returns false without
    // changing anything.
    return flags >= 0 && ::fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) == 0;
#endif
}

void SetReceiveTimeout(platform::SocketHandle socket, std::chrono::milliseconds limit) {
#ifdef _WIN32
    const DWORD wait = static_cast<DWORD>(limit.count());
#else
    // POSIX takes a timeval, so 2500 ms becomes 2 s and 500000 µs; Windows takes plain
    // milliseconds.
    timeval wait{static_cast<time_t>(limit.count() / 1000),
                 static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
#endif
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait),
                 sizeof wait);
}

std::string LoopbackExchange(std::int32_t port, const std::string& request,
                             std::chrono::milliseconds limit) {
    const platform::TSocket socket = ConnectLoopback(port);
    // A fixed text, so a test's compared output shows the missing listener rather than an empty
    // reply.
    if (!socket.Valid()) return "(no connection)";
    // The send result is not checked; whatever the peer sends back is still read.
    SendAll(socket.Handle(), request);
    return ReadToClose(socket.Handle(), limit);
}

}  // namespace nelvo::test
