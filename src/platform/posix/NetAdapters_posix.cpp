// Network interfaces through getifaddrs, the routing table from /proc/net/route, the permanent
// hardware address through the ethtool ioctl.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/NetAdapters.h"
#include "platform/posix/UniqueFd.h"

namespace nelvo::platform {

namespace {

struct IfAddrsFree {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// The longest hardware address a link entry carries in its fixed-size field. A longer address
// (InfiniBand's 20 bytes) would be cut short, and a shortened address names nobody.
constexpr std::size_t kLinkAddressBytes = sizeof(sockaddr_ll::sll_addr);

// The interface an address label belongs to: "eth0:1" is an address of "eth0".
std::string InterfaceOfLabel(const char* label) {
    std::string name = label ? label : "";
    const auto colon = name.find(':');
    if (colon != std::string::npos) name.resize(colon);
    return name;
}

TNetInterface& InterfaceNamed(std::vector<TNetInterface>& list, const std::string& name) {
    const auto found = std::find_if(list.begin(), list.end(),
                                    [&](const TNetInterface& item) { return item.Name == name; });
    if (found != list.end()) return *found;
    TNetInterface& added = list.emplace_back();
    added.Name = name;
    added.Index = if_nametoindex(name.c_str());
    return added;
}

}  // namespace

std::optional<std::vector<TNetInterface>> ReadNetInterfaces() {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return std::nullopt;
    const std::unique_ptr<ifaddrs, IfAddrsFree> list(raw);

    std::vector<TNetInterface> result;
    // Link entries come first and fix the order; address entries are attached afterwards.
    for (const ifaddrs* item = list.get(); item; item = item->ifa_next) {
        if (!item->ifa_addr || item->ifa_addr->sa_family != AF_PACKET || !item->ifa_name) continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(item->ifa_addr);
        TNetInterface& adapter = InterfaceNamed(result, item->ifa_name);
        adapter.Index = static_cast<std::uint32_t>(link->sll_ifindex);
        adapter.Loopback = (item->ifa_flags & IFF_LOOPBACK) != 0;
        if (link->sll_halen > 0 && link->sll_halen <= kLinkAddressBytes)
            adapter.HardwareAddress.assign(link->sll_addr, link->sll_addr + link->sll_halen);
    }
    for (const ifaddrs* item = list.get(); item; item = item->ifa_next) {
        if (!item->ifa_addr || item->ifa_addr->sa_family != AF_INET) continue;
        TNetInterface& adapter = InterfaceNamed(result, InterfaceOfLabel(item->ifa_name));
        if ((item->ifa_flags & IFF_LOOPBACK) != 0) adapter.Loopback = true;
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(item->ifa_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text))
            adapter.IPv4Addresses.emplace_back(text);
    }
    return result;
}

std::optional<std::vector<TNetRoute>> ReadRouteTable() {
    std::ifstream file("/proc/net/route");
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) return std::nullopt;
    return ParseRouteTable(text.str(), [](const std::string& name) -> std::uint32_t {
        return if_nametoindex(name.c_str());
    });
}

std::optional<std::vector<std::uint8_t>> ReadPermanentAddress(const std::string& interfaceName) {
    if (interfaceName.empty() || interfaceName.size() >= IFNAMSIZ) return std::nullopt;
    const UniqueFd probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!probe.Valid()) return std::nullopt;

    constexpr std::size_t kMaxAddress = 32;  // the kernel's longest hardware address
    alignas(ethtool_perm_addr) unsigned char buffer[sizeof(ethtool_perm_addr) + kMaxAddress] = {};
    auto* request = reinterpret_cast<ethtool_perm_addr*>(buffer);
    request->cmd = ETHTOOL_GPERMADDR;
    request->size = kMaxAddress;

    ifreq query{};
    std::memcpy(query.ifr_name, interfaceName.data(), interfaceName.size());
    query.ifr_data = reinterpret_cast<char*>(request);
    if (ioctl(probe.Get(), SIOCETHTOOL, &query) != 0) return std::nullopt;
    if (request->size == 0 || request->size > kMaxAddress) return std::nullopt;

    const unsigned char* bytes = buffer + offsetof(ethtool_perm_addr, data);
    std::vector<std::uint8_t> address(bytes, bytes + request->size);
    // Virtual devices answer with zero bytes: they have no permanent address.
    if (std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0; }))
        return std::nullopt;
    return address;
}

std::optional<bool> IsHardwareInterface(const std::string& interfaceName) {
    // A name from the system, but it becomes a path: nothing that could leave the folder.
    if (interfaceName.empty() || interfaceName.size() >= IFNAMSIZ || interfaceName == "." ||
        interfaceName == ".." || interfaceName.find('/') != std::string::npos)
        return std::nullopt;
    const std::string folder = "/sys/class/net/" + interfaceName;
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return std::nullopt;
    return ::stat((folder + "/device").c_str(), &info) == 0;
}

// No remote-access library on Linux: dial-up connections are not listed.
TDialUpLibrary::TDialUpLibrary() = default;
TDialUpLibrary::~TDialUpLibrary() = default;

std::optional<std::vector<TDialUpEntry>> TDialUpLibrary::Connections() const {
    return std::nullopt;
}

}  // namespace nelvo::platform
