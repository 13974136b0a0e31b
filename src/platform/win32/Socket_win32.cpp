// TCP sockets over Winsock 2. The callers were written against POSIX error numbers (EAGAIN,
// ETIMEDOUT, EMFILE, ...), so every error this file reports is the POSIX number where one exists
// (WSAEWOULDBLOCK is EWOULDBLOCK), and the Winsock code otherwise; SocketErrorText reads both.
//
// Windows cannot tell a socket's blocking mode, and has no per-call "do not wait" flag. So every
// accepted connection is non-blocking for good: each read and write is preceded by a WSAPoll with
// the caller's time limit anyway, which is what blocking meant to the callers.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "platform/Socket.h"
#include "platform/win32/WinSock.h"
#include "platform/win32/WinSocketStops.h"
#include "platform/win32/WinText.h"

namespace nelvo::platform {

namespace {

using Clock = std::chrono::steady_clock;

struct TErrorPair {
    int wsa;
    int posix;
};
constexpr TErrorPair kErrors[] = {
    {WSAEINTR, EINTR},
    {WSAEBADF, EBADF},
    {WSAEACCES, EACCES},
    {WSAEFAULT, EFAULT},
    {WSAEINVAL, EINVAL},
    {WSAEMFILE, EMFILE},
    {WSAEWOULDBLOCK, EWOULDBLOCK},
    {WSAEINPROGRESS, EINPROGRESS},
    {WSAEALREADY, EALREADY},
    {WSAENOTSOCK, ENOTSOCK},
    {WSAEMSGSIZE, EMSGSIZE},
    {WSAEAFNOSUPPORT, EAFNOSUPPORT},
    {WSAEADDRINUSE, EADDRINUSE},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL},
    {WSAENETDOWN, ENETDOWN},
    {WSAENETUNREACH, ENETUNREACH},
    {WSAECONNABORTED, ECONNABORTED},
    {WSAECONNRESET, ECONNRESET},
    {WSAENOBUFS, ENOBUFS},
    {WSAENOTCONN, ENOTCONN},
    {WSAETIMEDOUT, ETIMEDOUT},
    {WSAECONNREFUSED, ECONNREFUSED},
};

int ToPosix(int wsa) {
    for (const TErrorPair& pair : kErrors)
        if (pair.wsa == wsa) return pair.posix;
    return wsa;
}

// The last Winsock error in the callers' terms; errno gets it too, for callers that read errno
// after a call that returns only success or failure.
int LastError() {
    const int error = ToPosix(::WSAGetLastError());
    errno = error;
    return error;
}

SOCKET Raw(SocketHandle handle) {
    return static_cast<SOCKET>(handle);
}

int MillisecondsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// A socket no child process inherits.
SOCKET NewSocket(int family, int type, int protocol) {
    SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
        // A system without the flag: the handle is made non-inheritable afterwards.
        s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s != INVALID_SOCKET)
            ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
    return s;
}

bool SetBlocking(SOCKET s, bool blocking) {
    u_long nonBlocking = blocking ? 0 : 1;
    return ::ioctlsocket(s, FIONBIO, &nonBlocking) == 0;
}

// The first IPv4 address "localhost" resolves to, else 127.0.0.1.
in_addr LocalhostAddress() {
    in_addr address{};
    address.s_addr = htonl(INADDR_LOOPBACK);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo("localhost", nullptr, &hints, &found) == 0 && found) {
        address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
        ::freeaddrinfo(found);
    }
    return address;
}

TWaitResult Poll(WSAPOLLFD* entries, ULONG count, int timeoutMs) {
    for (;;) {
        const int ready = ::WSAPoll(entries, count, timeoutMs);
        if (ready > 0) return TWaitResult::Ready;
        if (ready == 0) return TWaitResult::TimedOut;
        if (LastError() != EINTR) return TWaitResult::Failed;
    }
}

// How long a reader waits at a time before it looks whether its receiving was stopped.
constexpr int kStopCheckMs = 200;

std::mutex& StopsLock() {
    static std::mutex lock;
    return lock;
}

std::unordered_set<SocketHandle>& Stops() {
    static std::unordered_set<SocketHandle> stops;
    return stops;
}

}  // namespace

namespace win {

namespace {

// Winsock is started once for the process; the process's end is its clean-up, when no socket of
// any thread can still be in use (a WSACleanup from a static destructor could pull Winsock from
// under a listener thread that has not yet ended).
class TWinsock {
public:
    TWinsock() {
        WSADATA data{};
        ready_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    TWinsock(const TWinsock&) = delete;
    TWinsock& operator=(const TWinsock&) = delete;
    bool Ready() const { return ready_; }

private:
    bool ready_ = false;
};

}  // namespace

bool WinsockReady() {
    static const TWinsock winsock;
    return winsock.Ready();
}

void MarkReceivingStopped(SocketHandle socket) {
    const std::lock_guard guard(StopsLock());
    Stops().insert(socket);
}

bool IsReceivingStopped(SocketHandle socket) {
    const std::lock_guard guard(StopsLock());
    return Stops().count(socket) != 0;
}

void ForgetReceivingStopped(SocketHandle socket) {
    const std::lock_guard guard(StopsLock());
    Stops().erase(socket);
}

}  // namespace win

TSocket ListenOnLocalhost(int port, int lingerSeconds, int& error) {
    error = 0;
    if (port < 0 || port > 65535) {
        error = EINVAL;
        return TSocket();
    }
    win::WinsockReady();
    TSocket socket(NewSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!socket.Valid()) {
        error = LastError();
        return TSocket();
    }
    const SOCKET s = Raw(socket.Handle());
    // Exclusive, not reused: on Windows SO_REUSEADDR would let another process bind the same
    // port and take our connections. Connections of an earlier run in TIME_WAIT do not keep a
    // plain bind off the port on Windows.
    const BOOL on = TRUE;
    if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                     sizeof on) != 0) {
        error = LastError();
        return TSocket();
    }
    if (lingerSeconds > 0) {
        const linger value{1, static_cast<u_short>(std::min(lingerSeconds, 65535))};
        ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&value), sizeof value);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr = LocalhostAddress();
    if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s, SOMAXCONN) != 0) {
        error = LastError();
        return TSocket();
    }
    return socket;
}

int LocalPort(SocketHandle handle) {
    sockaddr_storage address{};
    int size = sizeof address;
    if (::getsockname(Raw(handle), reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

// A reader waits in slices: a stopped receiving side counts as ready (the read then reports the
// end), as it does on Linux without asking.
TWaitResult WaitSocketUntil(SocketHandle handle, bool forWrite, Clock::time_point deadline) {
    const bool reading = !forWrite;
    for (;;) {
        if (reading && win::IsReceivingStopped(handle)) return TWaitResult::Ready;
        const int left = MillisecondsLeft(deadline);
        const int slice = reading ? std::min(left, kStopCheckMs) : left;
        WSAPOLLFD wanted{};
        wanted.fd = Raw(handle);
        wanted.events = reading ? POLLRDNORM : POLLWRNORM;
        const int ready = ::WSAPoll(&wanted, 1, slice);
        if (ready > 0) return TWaitResult::Ready;
        if (ready < 0) {
            if (LastError() != EINTR) return TWaitResult::Failed;
            continue;
        }
        if (slice == left)
            return reading && win::IsReceivingStopped(handle) ? TWaitResult::Ready
                                                              : TWaitResult::TimedOut;
    }
}

TWaitResult WaitSocket(SocketHandle handle, bool forWrite, int timeoutMs) {
    return WaitSocketUntil(handle, forWrite, Clock::now() + std::chrono::milliseconds(timeoutMs));
}

TSocket AcceptConnection(SocketHandle listening, int& error) {
    error = 0;
    const SOCKET listener = Raw(listening);
    TSocket connection(::accept(listener, nullptr, nullptr));
    if (!connection.Valid()) {
        error = LastError();
        return TSocket();
    }
    const SOCKET s = Raw(connection.Handle());
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    // The listener's lingering applies to its connections, whatever the system copies over.
    linger value{};
    int size = sizeof value;
    if (::getsockopt(listener, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&value), &size) == 0)
        ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&value), sizeof value);
    if (!SetBlocking(s, false)) {
        error = LastError();
        return TSocket();
    }
    return connection;
}

long ReceiveBytes(SocketHandle handle, char* buffer, std::size_t max, int timeoutMs, int& error) {
    error = 0;
    switch (WaitSocket(handle, false, timeoutMs)) {
        case TWaitResult::TimedOut:
            error = ETIMEDOUT;
            return -1;
        case TWaitResult::Failed:
            error = errno;
            return -1;
        case TWaitResult::Ready:
            break;
    }
    const int count =
        ::recv(Raw(handle), buffer, static_cast<int>(std::min<std::size_t>(max, INT_MAX)), 0);
    if (count >= 0) return count;
    const int wsa = ::WSAGetLastError();
    // After StopReceiving Windows fails the read where Linux reads the end of the stream.
    if (wsa == WSAESHUTDOWN) return 0;
    error = wsa == WSAEWOULDBLOCK ? ETIMEDOUT : ToPosix(wsa);
    return -1;
}

bool SendBytes(SocketHandle handle, std::string_view bytes, int timeoutMs, int& error) {
    error = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!bytes.empty()) {
        const int sent = ::send(Raw(handle), bytes.data(),
                                static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX)), 0);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && ::WSAGetLastError() != WSAEWOULDBLOCK) {
            error = LastError();
            return false;
        }
        const TWaitResult wait = WaitSocketUntil(handle, true, deadline);
        if (wait != TWaitResult::Ready) {
            error = wait == TWaitResult::TimedOut ? ETIMEDOUT : errno;
            return false;
        }
    }
    return true;
}

void StopReceiving(SocketHandle handle) {
    if (Raw(handle) == INVALID_SOCKET) return;
    win::MarkReceivingStopped(handle);
    ::shutdown(Raw(handle), SD_RECEIVE);
}

void ResetOnClose(SocketHandle handle) {
    const linger value{1, 0};
    if (Raw(handle) != INVALID_SOCKET)
        ::setsockopt(Raw(handle), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&value),
                     sizeof value);
}

void StopSending(SocketHandle handle) {
    if (Raw(handle) != INVALID_SOCKET) ::shutdown(Raw(handle), SD_SEND);
}

bool SetNonBlocking(SocketHandle handle) {
    if (SetBlocking(Raw(handle), false)) return true;
    LastError();
    return false;
}

// The mode cannot be read back on Windows, and the connections this layer accepts are
// non-blocking for good: the scope makes sure of it and leaves it so.
TScopedNonBlocking::TScopedNonBlocking(SocketHandle handle)
    : socket_(handle), flags_(SetBlocking(Raw(handle), false) ? 0 : -1) {}

TScopedNonBlocking::~TScopedNonBlocking() = default;

// A datagram socket connected to itself: a signal is one datagram that nobody reads, so the
// socket stays readable, which is what "stays signalled" means to WSAPoll.
TWakeSignal::TWakeSignal() {
    win::WinsockReady();
    UniqueSocket socket(NewSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (!socket.Valid()) return;
    const SOCKET s = Raw(socket.Get());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        !SetBlocking(s, false))
        return;
    socket_ = std::move(socket);
}

void TWakeSignal::Signal() {
    const char one = 1;
    // A full buffer means it is signalled already.
    if (socket_.Valid()) ::send(Raw(socket_.Get()), &one, 1, 0);
}

TWaitResult WaitSocketOrWake(SocketHandle handle, const TWakeSignal& wake, int timeoutMs) {
    // Without a wake socket the wait is a plain one: the caller notices its stop request after
    // the time-out instead of at once. WSAPoll refuses invalid sockets, so they are left out.
    WSAPOLLFD wanted[2] = {};
    ULONG count = 0;
    int wakeIndex = -1;
    if (Raw(handle) != INVALID_SOCKET) {
        wanted[count].fd = Raw(handle);
        wanted[count++].events = POLLRDNORM;
    }
    if (wake.socket_.Valid()) {
        wakeIndex = static_cast<int>(count);
        wanted[count].fd = Raw(wake.socket_.Get());
        wanted[count++].events = POLLRDNORM;
    }
    if (count == 0) {
        ::Sleep(static_cast<DWORD>(std::max(timeoutMs, 0)));
        return TWaitResult::TimedOut;
    }
    const TWaitResult result = Poll(wanted, count, timeoutMs);
    if (result == TWaitResult::Failed) return errno == EINTR ? TWaitResult::TimedOut : result;
    if (result == TWaitResult::TimedOut) return result;
    if (wakeIndex >= 0 && wanted[wakeIndex].revents != 0) return TWaitResult::TimedOut;
    return TWaitResult::Ready;
}

std::string SocketErrorText(int error) {
    if (error >= WSABASEERR) return win::ErrorText(static_cast<DWORD>(error));
    for (const TErrorPair& pair : kErrors)
        if (pair.posix == error) return win::ErrorText(static_cast<DWORD>(pair.wsa));
    return std::strerror(error);
}

}  // namespace nelvo::platform
