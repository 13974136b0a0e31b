// Which local user account owns the other end of a TCP connection on this machine.
//
// Any account on a shared workstation can connect to the loopback listeners and send whatever
// Origin it likes; the listeners serve only connections whose peer socket belongs to the user
// the host runs as. The kernel's socket diagnostics answer that for one exact connection; the
// TCP tables under /proc are the fallback when that interface is not available.
#pragma once

#include <array>
#include <cstdint>

#include "platform/NativeHandles.h"
#include "platform/Platform.h"

namespace nelvo::platform {

// One end of a TCP connection: AF_INET (the first 4 bytes of Address) or AF_INET6, the address
// in network byte order, the port in host byte order.
struct TTcpEndpoint {
    int Family = 0;
    std::array<std::uint8_t, 16> Address{};
    std::uint16_t Port = 0;
};

// A TCP socket as it sees itself: its own end and the end it is connected to.
struct TTcpSocketId {
    TTcpEndpoint Local;
    TTcpEndpoint Remote;
};

enum class TOwnerResult {
    Found,     // Uid is the owner
    NotFound,  // no such connected socket exists
    Unknown,   // the socket exists but names no owner (closed and waiting), or no source answered
};

struct TSocketOwner {
    TOwnerResult Result = TOwnerResult::Unknown;
    UserId Uid{};
};

// Where to look; Any asks the kernel first and reads the tables only when it cannot answer.
enum class TOwnerSource { Any, Kernel, ProcTables };

// The owner of the socket with exactly this identity. A socket that is only listening, or that
// its owner has closed and that now waits out its time (TIME_WAIT, where the system reports
// user 0 for every socket), never counts as found.
TSocketOwner FindTcpSocketOwner(const TTcpSocketId& socket,
                                TOwnerSource source = TOwnerSource::Any);

// The owner of the socket at the other end of a connected socket (both ends on this machine).
TSocketOwner PeerSocketOwner(SocketHandle connected, TOwnerSource source = TOwnerSource::Any);

}  // namespace nelvo::platform
