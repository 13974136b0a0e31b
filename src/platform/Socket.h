// TCP sockets of the local web service: a listening socket on the loopback interface, accepted
// connections, and reads and writes bounded in time. One thread per connection; every wait is a
// poll with a time limit, so no client can hold a thread forever, and no call here depends on the
// socket's blocking mode.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/NativeHandles.h"

namespace nelvo::platform {

// Owns a socket; closing it is the destructor's job.
class TSocket {
public:
    TSocket() = default;
    explicit TSocket(SocketHandle socket) : socket_(socket) {}

    SocketHandle Handle() const { return socket_.Get(); }
    bool Valid() const { return socket_.Valid(); }
    SocketHandle Release() { return socket_.Release(); }
    void Close() { socket_.Reset(); }

private:
    UniqueSocket socket_;
};

// A socket bound to the loopback address "localhost" resolves to and the port (0: a free port the
// system chooses, see LocalPort), listening with the system's default backlog. Addresses are reused
// (connections of an earlier run in TIME_WAIT must not keep a restarted listener off its port);
// accepted connections linger up to lingerSeconds on close so that a reply is not cut off. On
// failure the socket is invalid and error holds the system's error code.
TSocket ListenOnLocalhost(int port, int lingerSeconds, int& error);
// The local port a socket is bound to; 0 when it is not bound or not a TCP socket.
int LocalPort(SocketHandle socket);

enum class TWaitResult { Ready, TimedOut, Failed };
// Waits until the socket can be read (forWrite false) or written, or until timeoutMs has passed.
// A hang-up or error condition counts as ready: the next call reports it.
TWaitResult WaitSocket(SocketHandle socket, bool forWrite, int timeoutMs);
// The same against a deadline; for loops that wait more than once.
TWaitResult WaitSocketUntil(SocketHandle socket, bool forWrite,
                            std::chrono::steady_clock::time_point deadline);

// Accepts one waiting connection; an invalid socket (error set) when none could be taken. The
// connection is blocking on Linux and non-blocking for good on Windows (where a socket's mode
// cannot be read back, so the layer keeps one mode); callers go through the calls below, which
// behave the same in either mode.
TSocket AcceptConnection(SocketHandle listener, int& error);

// Waits up to timeoutMs for data and reads at most max bytes: the count, 0 when the peer closed,
// -1 on an error or time-out (error set; ETIMEDOUT for the time-out).
long ReceiveBytes(SocketHandle socket, char* buffer, std::size_t max, int timeoutMs, int& error);
// Sends every byte, waiting at most timeoutMs for the peer to take them; never raises SIGPIPE.
bool SendBytes(SocketHandle socket, std::string_view bytes, int timeoutMs, int& error);

// Ends the receiving side of a connection without closing the descriptor: a thread waiting for
// data wakes up and sees the peer gone, while a reply being sent still goes out.
void StopReceiving(SocketHandle socket);
// Makes the close of the connection reset it at once instead of lingering: for a connection
// that is cut off, to which no reply is owed.
void ResetOnClose(SocketHandle socket);
// Ends the sending side: the peer reads the end of the stream after the bytes already sent, while
// this side may still read what the peer sends.
void StopSending(SocketHandle socket);

// Switches the socket to non-blocking mode for good (a listener that accepts until none is left).
bool SetNonBlocking(SocketHandle socket);

// Non-blocking mode for the lifetime of the object; the former mode is put back after. Ok()
// tells whether the switch worked.
class TScopedNonBlocking {
public:
    explicit TScopedNonBlocking(SocketHandle socket);
    ~TScopedNonBlocking();
    TScopedNonBlocking(const TScopedNonBlocking&) = delete;
    TScopedNonBlocking& operator=(const TScopedNonBlocking&) = delete;
    bool Ok() const { return flags_ >= 0; }

private:
    SocketHandle socket_;
    int flags_;
};

// Wakes a thread that waits on a socket: once signalled, it stays signalled.
class TWakeSignal {
public:
    TWakeSignal();
    TWakeSignal(const TWakeSignal&) = delete;
    TWakeSignal& operator=(const TWakeSignal&) = delete;
    void Signal();

private:
    friend TWaitResult WaitSocketOrWake(SocketHandle, const TWakeSignal&, int);
    UniqueSocket socket_;
};
// Waits up to timeoutMs until the socket can be read; TimedOut as well when the wake signal came
// first.
TWaitResult WaitSocketOrWake(SocketHandle socket, const TWakeSignal& wake, int timeoutMs);

// The system's text for an error code.
std::string SocketErrorText(int error);

}  // namespace nelvo::platform
