// Loopback sockets for the tests that run real listeners.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/Socket.h"

namespace nelvo::test {

// The first port from `from` upward that nobody listens on right now, for tests that must name a
// port before anything listens on it (a listener itself takes port 0 and reports the port it
// got). Unit tests search above 61000: the black-box tests take theirs from 20000 to 32000, and the
// system hands out connections' own ports from 32768 to 60999.
std::int32_t FreePort(std::int32_t from);

// A socket connected to 127.0.0.1:port, or an invalid one. A listener listens once its
// constructor has returned, so one attempt is enough; `patient` retries refusals for two seconds,
// for a port that something else is still opening.
platform::TSocket ConnectLoopback(std::int32_t port, bool patient = false);

// Everything the peer sends until it closes (or the limit passes).
std::string ReadToClose(platform::SocketHandle socket, std::chrono::milliseconds limit);

// Sends every byte (a peer that is gone makes it stop, never raises a signal).
bool SendAll(platform::SocketHandle socket, const std::string& bytes);

// Puts the socket into blocking mode, for clients such as OpenSSL's that read and write on their
// own (the Windows layer hands out accepted connections non-blocking).
bool MakeBlocking(platform::SocketHandle socket);

// A blocking receive on the socket gives up after this long (for clients such as OpenSSL's that
// read on their own).
void SetReceiveTimeout(platform::SocketHandle socket, std::chrono::milliseconds limit);

// One request on a new connection and everything sent back until the peer closes; "(no
// connection)" when nothing listens.
std::string LoopbackExchange(std::int32_t port, const std::string& request,
                             std::chrono::milliseconds limit);

}  // namespace nelvo::test
