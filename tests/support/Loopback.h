// Loopback sockets for the tests that run real listeners.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/Socket.h"

namespace nelvo::test {

// The first port from `from` upward that nobody listens on right now, for tests that must name a
// port before anything listens on it (a listener itself takes port 0 and reports the port it
// got). Unit tests search above 61000: the black-box tests take theirs from 20000 to 32000, and the
// system hands out connections' own ports from 32768 to 60999.
inline std::int32_t FreePort(std::int32_t from) {
    int error = 0;
    for (std::int32_t port = from;; ++port)
        if (platform::ListenOnLocalhost(port, 0, error).Valid()) return port;
}

// A connected socket to 127.0.0.1:port, or -1. A listener listens once its constructor has
// returned, so one attempt is enough; `patient` retries refusals for two seconds, for a port that
// something else is still opening.
inline int ConnectLoopback(std::int32_t port, bool patient = false) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int attempt = 0; attempt < (patient ? 200 : 1); ++attempt) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
    return -1;
}

// Everything the peer sends until it closes (or the limit passes).
inline std::string ReadToClose(int fd, std::chrono::milliseconds limit) {
    std::string text;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd wanted{fd, POLLIN, 0};
        if (::poll(&wanted, 1, 100) <= 0) continue;
        const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
}

// One request on a new connection and everything sent back until the peer closes; "(no
// connection)" when nothing listens.
inline std::string LoopbackExchange(std::int32_t port, const std::string& request,
                                    std::chrono::milliseconds limit) {
    const int fd = ConnectLoopback(port);
    if (fd < 0) return "(no connection)";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply = ReadToClose(fd, limit);
    ::close(fd);
    return reply;
}

}  // namespace nelvo::test
