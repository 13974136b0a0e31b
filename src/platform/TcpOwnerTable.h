// Which row of the system's TCP connection table is the peer of a connection, and what that row
// says about the peer's owner. Windows lists every connection with the process that made it
// (the table GetExtendedTcpTable fills); picking the row is plain code over this neutral form, so
// that it is tested with recorded tables on any system.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/PeerOwner.h"

namespace nelvo::platform {

// Connection states with the numbers the Windows table uses.
enum class TTcpRowState : std::uint32_t {
    Closed = 1,
    Listen = 2,
    SynSent = 3,
    SynReceived = 4,
    Established = 5,
    FinWait1 = 6,
    FinWait2 = 7,
    CloseWait = 8,
    Closing = 9,
    LastAck = 10,
    TimeWait = 11,
    DeleteTcb = 12,
};

// One row: the connection's two ends (addresses in network byte order, ports in host order, as
// in TTcpEndpoint), its state and the id of the process that owns it (0: none named).
struct TTcpTableRow {
    TTcpSocketId Id;
    TTcpRowState State = TTcpRowState::Closed;
    std::uint32_t Pid = 0;
};

struct TTcpRowOwner {
    TOwnerResult Result = TOwnerResult::NotFound;
    std::uint32_t Pid = 0;  // the owning process when Found
};

// The owner of the connection with exactly this identity. A row that is listening, half open or
// closed and waiting out its time, or that names no process, leaves the owner unknown; when the
// same four numbers are listed twice (a closed connection waiting beside a new one), the row with
// an owner wins. An IPv4 identity also matches an IPv6 row with the mapped address
// (::ffff:a.b.c.d), the form a dual-stack socket may be listed in.
TTcpRowOwner FindTcpRowOwner(const std::vector<TTcpTableRow>& rows, const TTcpSocketId& wanted);

}  // namespace nelvo::platform
