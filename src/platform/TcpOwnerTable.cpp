#include "platform/TcpOwnerTable.h"

#include <cstring>

namespace nelvo::platform {

namespace {

// The address families as the Windows and Linux headers number them: AF_INET is 2 everywhere,
// AF_INET6 is 23 on Windows and 10 on Linux. Without a system header here, the width of the
// address tells them apart: 4 bytes for AF_INET, 16 for anything else we are given.
constexpr int kInet = 2;

bool IsOwnerKnown(TTcpRowState state) {
    switch (state) {
        case TTcpRowState::Closed:
        case TTcpRowState::Listen:
        case TTcpRowState::SynReceived:
        case TTcpRowState::TimeWait:
        case TTcpRowState::DeleteTcb:
            return false;
        default:
            return true;
    }
}

bool IsMappedV4(const TTcpEndpoint& v6, const TTcpEndpoint& v4) {
    static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(v6.Address.data(), kPrefix, sizeof kPrefix) == 0 &&
           std::memcmp(v6.Address.data() + 12, v4.Address.data(), 4) == 0;
}

bool SameEnd(const TTcpEndpoint& row, const TTcpEndpoint& wanted) {
    if (row.Port != wanted.Port) return false;
    if (row.Family == wanted.Family)
        return std::memcmp(row.Address.data(), wanted.Address.data(),
                           row.Family == kInet ? 4 : 16) == 0;
    return wanted.Family == kInet && row.Family != kInet && IsMappedV4(row, wanted);
}

}  // namespace

TTcpRowOwner FindTcpRowOwner(const std::vector<TTcpTableRow>& rows, const TTcpSocketId& wanted) {
    TTcpRowOwner owner;
    for (const TTcpTableRow& row : rows) {
        if (!SameEnd(row.Id.Local, wanted.Local) || !SameEnd(row.Id.Remote, wanted.Remote))
            continue;
        if (IsOwnerKnown(row.State) && row.Pid != 0) return {TOwnerResult::Found, row.Pid};
        owner = {TOwnerResult::Unknown, 0};
    }
    return owner;
}

}  // namespace nelvo::platform
