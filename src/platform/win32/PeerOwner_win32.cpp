// The owner of a TCP socket on Windows: the system's connection table names the process that
// made each connection, and that process's token names its user.
#include <iphlpapi.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/PeerOwner.h"
#include "platform/TcpOwnerTable.h"
#include "platform/win32/WinToken.h"

namespace nelvo::platform {

namespace {

// The whole table of one address family, as the system fills it; empty when it cannot be read.
std::vector<unsigned char> ReadTable(ULONG family) {
    std::vector<unsigned char> buffer;
    DWORD size = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const DWORD result = ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size,
                                                   FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
        if (result == NO_ERROR) return buffer;
        if (result != ERROR_INSUFFICIENT_BUFFER) break;
        // Connections come and go between the calls: room for a few more.
        buffer.assign(size + 64 * sizeof(MIB_TCP6ROW_OWNER_PID), 0);
        size = static_cast<DWORD>(buffer.size());
    }
    return {};
}

std::uint16_t PortOf(DWORD networkOrder) {
    return ntohs(static_cast<u_short>(networkOrder));
}

TTcpEndpoint V4End(DWORD address, DWORD port) {
    TTcpEndpoint end;
    end.Family = AF_INET;
    std::memcpy(end.Address.data(), &address, 4);  // already in network byte order
    end.Port = PortOf(port);
    return end;
}

TTcpEndpoint V6End(const UCHAR (&address)[16], DWORD port) {
    TTcpEndpoint end;
    end.Family = AF_INET6;
    std::memcpy(end.Address.data(), address, 16);
    end.Port = PortOf(port);
    return end;
}

std::vector<TTcpTableRow> V4Rows() {
    const std::vector<unsigned char> raw = ReadTable(AF_INET);
    std::vector<TTcpTableRow> rows;
    if (raw.empty()) return rows;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(raw.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        rows.push_back(
            {{V4End(row.dwLocalAddr, row.dwLocalPort), V4End(row.dwRemoteAddr, row.dwRemotePort)},
             static_cast<TTcpRowState>(row.dwState),
             row.dwOwningPid});
    }
    return rows;
}

std::vector<TTcpTableRow> V6Rows() {
    const std::vector<unsigned char> raw = ReadTable(AF_INET6);
    std::vector<TTcpTableRow> rows;
    if (raw.empty()) return rows;
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(raw.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
        rows.push_back(
            {{V6End(row.ucLocalAddr, row.dwLocalPort), V6End(row.ucRemoteAddr, row.dwRemotePort)},
             static_cast<TTcpRowState>(row.dwState),
             row.dwOwningPid});
    }
    return rows;
}

bool EndOf(const sockaddr_storage& address, TTcpEndpoint& end) {
    end.Family = address.ss_family;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        std::memcpy(end.Address.data(), &v4.sin_addr, 4);
        end.Port = ntohs(v4.sin_port);
        return true;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::memcpy(end.Address.data(), &v6.sin6_addr, 16);
        end.Port = ntohs(v6.sin6_port);
        return true;
    }
    return false;
}

// The user of the process, as the SID text CurrentUserId gives; nothing when the process or its
// token cannot be opened (another account's process, as a rule).
TSocketOwner OwnerOfProcess(std::uint32_t pid) {
    std::optional<std::string> sid = pid == ::GetCurrentProcessId()
                                         ? std::optional<std::string>(win::CurrentUserSid())
                                         : win::ProcessUserSid(static_cast<DWORD>(pid));
    if (!sid || sid->empty()) return TSocketOwner{};
    TSocketOwner owner;
    owner.Result = TOwnerResult::Found;
    owner.Uid = std::move(*sid);
    return owner;
}

}  // namespace

bool PeerOwnerCheckAvailable() {
    // Wine's ntdll exports its version, which Windows never does; Wine's table names no process
    // for any connection.
    static const bool available = [] {
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return !(ntdll && ::GetProcAddress(ntdll, "wine_get_version"));
    }();
    return available;
}

// The table is the only source on Windows; the source the caller names does not change it.
TSocketOwner FindTcpSocketOwner(const TTcpSocketId& socket, TOwnerSource) {
    const int family = socket.Local.Family;
    if ((family != AF_INET && family != AF_INET6) || socket.Remote.Family != family)
        return TSocketOwner{};
    TTcpRowOwner row{};
    if (family == AF_INET) row = FindTcpRowOwner(V4Rows(), socket);
    // A dual-stack socket connected over IPv4 may be listed with the IPv6 ones.
    if (row.Result == TOwnerResult::NotFound) row = FindTcpRowOwner(V6Rows(), socket);
    if (row.Result != TOwnerResult::Found) {
        TSocketOwner owner;
        owner.Result = row.Result;
        return owner;
    }
    return OwnerOfProcess(row.Pid);
}

TSocketOwner PeerSocketOwner(SocketHandle connected, TOwnerSource source) {
    sockaddr_storage local{}, remote{};
    int localSize = sizeof local, remoteSize = sizeof remote;
    const auto handle = static_cast<SOCKET>(connected);
    TTcpSocketId peer;
    if (::getsockname(handle, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        ::getpeername(handle, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0 ||
        !EndOf(remote, peer.Local) || !EndOf(local, peer.Remote))
        return TSocketOwner{};
    // The peer sees our end as its remote one.
    return FindTcpSocketOwner(peer, source);
}

}  // namespace nelvo::platform
