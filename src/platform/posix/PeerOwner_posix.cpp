// The owner of a TCP socket: the kernel's socket diagnostics (netlink, one exact look-up), else
// the TCP tables in /proc/net.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/PeerOwner.h"
#include "platform/Socket.h"

namespace nelvo::platform {

namespace {

// TCP states as the kernel reports them.
constexpr int kStateSynRecv = 3;
constexpr int kStateTimeWait = 6;
constexpr int kStateListen = 10;
constexpr int kStateNewSynRecv = 12;
// The timer a closed connection waiting out its time runs; such a socket keeps no owner and is
// reported as user 0, whoever made it.
constexpr int kTimerTimeWait = 3;

bool OwnerIsKnown(int state, int timer) {
    return state != kStateSynRecv && state != kStateTimeWait && state != kStateListen &&
           state != kStateNewSynRecv && timer != kTimerTimeWait;
}

std::size_t AddressSize(int family) {
    return family == AF_INET ? 4 : 16;
}

// An IPv4 address in the form an IPv6 socket connected to it shows (::ffff:a.b.c.d).
std::array<std::uint8_t, 16> MappedAddress(const TTcpEndpoint& end) {
    std::array<std::uint8_t, 16> mapped{};
    mapped[10] = mapped[11] = 0xff;
    std::memcpy(mapped.data() + 12, end.Address.data(), 4);
    return mapped;
}

// Whether a reported end (family, address bytes, port) is the wanted one; an IPv6 socket
// connected over IPv4 reports the mapped form of the wanted IPv4 address.
bool SameEnd(const TTcpEndpoint& wanted, int family, const std::uint8_t* address,
             std::uint16_t port) {
    if (port != wanted.Port) return false;
    if (family == wanted.Family)
        return std::memcmp(address, wanted.Address.data(), AddressSize(family)) == 0;
    if (family == AF_INET6 && wanted.Family == AF_INET)
        return std::memcmp(address, MappedAddress(wanted).data(), 16) == 0;
    return false;
}

bool Matches(const TTcpSocketId& wanted, int family, const std::uint8_t* local,
             std::uint16_t localPort, const std::uint8_t* remote, std::uint16_t remotePort) {
    return SameEnd(wanted.Local, family, local, localPort) &&
           SameEnd(wanted.Remote, family, remote, remotePort);
}

// --- netlink -------------------------------------------------------------------------------------

// Asks the kernel for the one socket with this identity over the link. False when the interface
// could not answer (an unexpected reply or none); then the tables are read instead.
bool AskKernelOver(const TSocket& link, std::uint32_t sequence, const TTcpSocketId& wanted,
                   TSocketOwner& owner) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = static_cast<std::uint8_t>(wanted.Local.Family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(wanted.Local.Port);
    message.request.id.idiag_dport = htons(wanted.Remote.Port);
    std::memcpy(message.request.id.idiag_src, wanted.Local.Address.data(),
                AddressSize(wanted.Local.Family));
    std::memcpy(message.request.id.idiag_dst, wanted.Remote.Address.data(),
                AddressSize(wanted.Remote.Family));
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(link.Handle(), &message, sizeof message, 0,
                 reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message))
        return false;

    // The kernel answers an exact look-up before sendto returns; nothing to wait for.
    alignas(nlmsghdr) char buffer[4096];
    ssize_t size;
    do size = ::recv(link.Handle(), buffer, sizeof buffer, MSG_DONTWAIT);
    while (size < 0 && errno == EINTR);
    if (size <= 0) return false;

    std::size_t left = static_cast<std::size_t>(size);
    for (auto* reply = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(reply, left);
         reply = NLMSG_NEXT(reply, left)) {
        if (reply->nlmsg_seq != message.header.nlmsg_seq) continue;
        if (reply->nlmsg_type == NLMSG_ERROR) {
            if (reply->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return false;
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
            if (error->error != -ENOENT) return false;
            owner = {TOwnerResult::NotFound, 0};
            return true;
        }
        if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return false;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
        // A look-up that misses every connection falls through to a listener on the address;
        // only the exact connection counts.
        if (!Matches(wanted, found->idiag_family,
                     reinterpret_cast<const std::uint8_t*>(found->id.idiag_src),
                     ntohs(found->id.idiag_sport),
                     reinterpret_cast<const std::uint8_t*>(found->id.idiag_dst),
                     ntohs(found->id.idiag_dport))) {
            owner = {TOwnerResult::NotFound, 0};
            return true;
        }
        owner = OwnerIsKnown(found->idiag_state, found->idiag_timer)
                    ? TSocketOwner{TOwnerResult::Found, found->idiag_uid}
                    : TSocketOwner{TOwnerResult::Unknown, 0};
        return true;
    }
    return false;
}

// A connection thread asks once per connection: each thread keeps its own link to the kernel for
// its lifetime. A link that failed is dropped, so that a late reply never answers the next
// question.
bool AskKernel(const TTcpSocketId& wanted, TSocketOwner& owner) {
    thread_local TSocket link;
    thread_local std::uint32_t sequence = 0;
    if (!link.Valid())
        link = TSocket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!link.Valid()) return false;
    if (AskKernelOver(link, ++sequence, wanted, owner)) return true;
    link.Close();
    return false;
}

// --- /proc/net/tcp, /proc/net/tcp6 ---------------------------------------------------------------

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
// The line buffer getline grows; freed once at the end.
struct LineBuffer {
    char* Text = nullptr;
    std::size_t Capacity = 0;
    ~LineBuffer() { std::free(Text); }
};

// "0100007F:2DA5": the address as the kernel's 32-bit words in hexadecimal (each word in host
// byte order, so its bytes in memory are the address bytes), then the port.
bool ParseEnd(const char* text, std::size_t words, std::uint8_t* address, std::uint16_t& port) {
    for (std::size_t i = 0; i < words; ++i) {
        char word[9] = {};
        std::memcpy(word, text + i * 8, 8);
        char* end = nullptr;
        const unsigned long value = std::strtoul(word, &end, 16);
        if (end != word + 8) return false;
        const auto native = static_cast<std::uint32_t>(value);
        std::memcpy(address + i * 4, &native, 4);
    }
    text += words * 8;
    if (*text != ':') return false;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text + 1, &end, 16);
    if (end != text + 5 || value > 0xffff) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// Looks through one table. False when it cannot be read.
bool ReadTable(const char* path, int family, const TTcpSocketId& wanted, TSocketOwner& owner) {
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(path, "re"));
    if (!file) return false;
    const std::size_t words = family == AF_INET ? 1 : 4;
    const std::size_t endLength = words * 8 + 5;
    LineBuffer line;
    bool header = true;
    while (::getline(&line.Text, &line.Capacity, file.get()) > 0) {
        const char* raw = line.Text;
        if (header) {  // the column names
            header = false;
            continue;
        }
        // "  sl  local rem st tx_queue:rx_queue tr:when retrnsmt uid timeout inode"
        const char* colon = std::strchr(raw, ':');
        if (!colon) continue;
        const char* local = colon + 1;
        while (*local == ' ') ++local;
        if (std::strlen(local) < 2 * endLength + 2) continue;
        const char* remote = local + endLength + 1;
        std::uint8_t localAddress[16] = {}, remoteAddress[16] = {};
        std::uint16_t localPort = 0, remotePort = 0;
        if (!ParseEnd(local, words, localAddress, localPort) ||
            !ParseEnd(remote, words, remoteAddress, remotePort))
            continue;
        if (!Matches(wanted, family, localAddress, localPort, remoteAddress, remotePort)) continue;
        unsigned state = 0, timer = 0, uid = 0;
        if (std::sscanf(remote + endLength, " %x %*x:%*x %x:%*x %*x %u", &state, &timer, &uid) != 3)
            return false;
        owner = OwnerIsKnown(static_cast<int>(state), static_cast<int>(timer))
                    ? TSocketOwner{TOwnerResult::Found, uid}
                    : TSocketOwner{TOwnerResult::Unknown, 0};
        return true;
    }
    owner = {TOwnerResult::NotFound, 0};
    return true;
}

bool ReadTables(const TTcpSocketId& wanted, TSocketOwner& owner) {
    if (wanted.Local.Family == AF_INET) {
        if (!ReadTable("/proc/net/tcp", AF_INET, wanted, owner)) return false;
        if (owner.Result != TOwnerResult::NotFound) return true;
        // An IPv6 socket connected over IPv4 is listed with the IPv6 ones.
    }
    return ReadTable("/proc/net/tcp6", AF_INET6, wanted, owner);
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

}  // namespace

bool PeerOwnerCheckAvailable() {
    return true;
}

TSocketOwner FindTcpSocketOwner(const TTcpSocketId& socket, TOwnerSource source) {
    TSocketOwner owner;
    const int family = socket.Local.Family;
    if ((family != AF_INET && family != AF_INET6) || socket.Remote.Family != family) return owner;
    if (source != TOwnerSource::ProcTables && AskKernel(socket, owner)) return owner;
    if (source != TOwnerSource::Kernel && ReadTables(socket, owner)) return owner;
    return TSocketOwner{};
}

TSocketOwner PeerSocketOwner(int connectedFd, TOwnerSource source) {
    sockaddr_storage local{}, remote{};
    socklen_t localSize = sizeof local, remoteSize = sizeof remote;
    TTcpSocketId peer;
    if (::getsockname(connectedFd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        ::getpeername(connectedFd, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0 ||
        !EndOf(remote, peer.Local) || !EndOf(local, peer.Remote))
        return TSocketOwner{};
    // The peer sees our end as its remote one.
    return FindTcpSocketOwner(peer, source);
}

}  // namespace nelvo::platform
