/*
 * Socket helpers for a localhost TCP listener: listening, accepting, and timed receive and send
 * built on poll plus a non-blocking call, with shutdown and linger switches. WaitSocketUntil is
 * the one poll loop that WaitSocket, ReceiveBytes and SendBytes share. Errors come back as errno
 * values through an out parameter, with ETIMEDOUT for an expired wait. TWakeSignal wraps an
 * eventfd that WaitSocketOrWake polls beside the socket, so another thread can cut a wait short.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/Socket.h"
#include "platform/posix/NetInternal.h"

namespace nelvo::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds and turns a past deadline into 0, so poll returns at once
// instead of being given a negative, endless timeout.
int MillisecondsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

// Ports outside 0..65535 fail with EINVAL before any socket exists. Port 0 lets the system choose
// a port, which LocalPort can then read.
TSocket ListenOnLocalhost(int port, int lingerSeconds, int& error) {
    error = 0;
    if (port < 0 || port > 65535) {
        error = EINVAL;
        return TSocket();
    }
    TSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.Valid()) {
        error = errno;
        return TSocket();
    }
    // Lets a restart bind the port while old connections are still in TIME_WAIT; a failure here is
    // ignored.
    const int on = 1;
    ::setsockopt(socket.Handle(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // With {1, n}, close waits up to n seconds for unsent data; zero or a negative value keeps the
    // system default.
    if (lingerSeconds > 0) {
        const linger value{1, lingerSeconds};
        ::setsockopt(socket.Handle(), SOL_SOCKET, SO_LINGER, &value, sizeof value);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr = LocalhostAddress();
    if (::bind(socket.Handle(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.Handle(), SOMAXCONN) != 0) {
        error = errno;
        return TSocket();
    }
    return socket;
}

int LocalPort(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    // 0 stands for failure, including a family other than IPv4 or IPv6.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

TWaitResult WaitSocketUntil(int fd, bool forWrite, Clock::time_point deadline) {
    for (;;) {
        pollfd wanted{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
        const int ready = ::poll(&wanted, 1, MillisecondsLeft(deadline));
        if (ready > 0) return TWaitResult::Ready;
        if (ready == 0) return TWaitResult::TimedOut;
        // On EINTR the loop polls again with the time left to the same deadline, so interruptions
        // do not lengthen the wait.
        if (errno != EINTR) return TWaitResult::Failed;
    }
}

TWaitResult WaitSocket(int fd, bool forWrite, int timeoutMs) {
    return WaitSocketUntil(fd, forWrite, Clock::now() + std::chrono::milliseconds(timeoutMs));
}

TSocket AcceptConnection(int listenFd, int& error) {
    error = 0;
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return TSocket(fd);
        if (errno != EINTR) break;
    }
    error = errno;
    return TSocket();
}

long ReceiveBytes(int fd, char* buffer, std::size_t max, int timeoutMs, int& error) {
    error = 0;
    switch (WaitSocket(fd, false, timeoutMs)) {
        case TWaitResult::TimedOut:
            error = ETIMEDOUT;
            return -1;
        case TWaitResult::Failed:
            error = errno;
            return -1;
        case TWaitResult::Ready:
            break;
    }
    for (;;) {
        // Non-blocking for this one call: data that poll announced may be gone by now.
        const ssize_t count = ::recv(fd, buffer, max, MSG_DONTWAIT);
        if (count >= 0) return static_cast<long>(count);
        if (errno == EINTR) continue;
        // A would-block after poll reported ready is given as ETIMEDOUT, as if the wait had found
        // nothing. A count of 0 means the peer closed.
        error = (errno == EAGAIN || errno == EWOULDBLOCK) ? ETIMEDOUT : errno;
        return -1;
    }
}

bool SendBytes(int fd, std::string_view bytes, int timeoutMs, int& error) {
    error = 0;
    // One deadline covers the whole buffer. For example, a 1000 ms timeout with two partial sends
    // waits at most 1000 ms in total, not 1000 ms per wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            error = errno;
            return false;
        }
        // A full send buffer, or a send that returned 0, waits for writability against the shared
        // deadline.
        const TWaitResult wait = WaitSocketUntil(fd, true, deadline);
        if (wait != TWaitResult::Ready) {
            error = wait == TWaitResult::TimedOut ? ETIMEDOUT : errno;
            return false;
        }
    }
    return true;
}

void StopReceiving(int fd) {
    if (fd >= 0) ::shutdown(fd, SHUT_RD);
}

void ResetOnClose(int fd) {
    // Linger on with zero seconds makes a later close drop unsent data and send a reset instead of
    // the normal close.
    const linger value{1, 0};
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof value);
}

void StopSending(int fd) {
    if (fd >= 0) ::shutdown(fd, SHUT_WR);
}

bool SetNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// flags_ of -1 marks that the mode was not changed, so the destructor leaves the descriptor as it
// is.
TScopedNonBlocking::TScopedNonBlocking(int fd) : socket_(fd), flags_(::fcntl(fd, F_GETFL)) {
    if (flags_ >= 0 && ::fcntl(socket_, F_SETFL, flags_ | O_NONBLOCK) != 0) flags_ = -1;
}

TScopedNonBlocking::~TScopedNonBlocking() {
    if (flags_ >= 0) ::fcntl(socket_, F_SETFL, flags_);
}

TWakeSignal::TWakeSignal() : socket_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void TWakeSignal::Signal() {
    const std::uint64_t one = 1;
    // Adds 1 to the eventfd counter, which makes it readable for any poll in WaitSocketOrWake.
    if (socket_.Valid()) (void)!::write(socket_.Get(), &one, sizeof one);
}

TWaitResult WaitSocketOrWake(int fd, const TWakeSignal& wake, int timeoutMs) {
    // Without an event descriptor the wait is a plain one: the caller notices its stop request
    // after the time-out instead of at once.
    pollfd wanted[2] = {{fd, POLLIN, 0}, {wake.socket_.Get(), POLLIN, 0}};
    const int ready = ::poll(wanted, wake.socket_.Valid() ? 2 : 1, timeoutMs);
    // An interrupted poll counts as a timeout, so the caller's loop runs again and can check its
    // stop request.
    if (ready < 0) return errno == EINTR ? TWaitResult::TimedOut : TWaitResult::Failed;
    // A wake wins over data: when both are ready the result is TimedOut. The eventfd counter is
    // not read here.
    if (ready == 0 || (wake.socket_.Valid() && wanted[1].revents != 0))
        return TWaitResult::TimedOut;
    return TWaitResult::Ready;
}

std::string SocketErrorText(int error) {
    char buffer[256];
    // The result is taken as a pointer to the text, which is how the GNU strerror_r returns it,
    // either in buffer or in a static string.
    return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace nelvo::platform
