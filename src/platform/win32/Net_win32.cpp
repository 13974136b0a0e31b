// Name resolution and the port test on Windows, through Winsock 2.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <memory>

#include "platform/Net.h"
#include "platform/Socket.h"
#include "platform/win32/WinSock.h"

namespace nelvo::platform {

namespace {

// Deleter that lets the resolver's list be freed through freeaddrinfo on every path out of the
// lookup.
struct AddrInfoFree {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

// An empty list means Winsock could not be set up or the lookup failed. The stream hint keeps one
// entry per address rather than one per socket type.
AddrInfoList LookUpIPv4(const std::string& hostName) {
    if (!win::WinsockReady()) return AddrInfoList();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(hostName.c_str(), nullptr, &hints, &list) != 0) return AddrInfoList();
    return AddrInfoList(list);
}

// Empty text when conversion fails, which ResolveIPv4 skips.
std::string DottedText(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text)) return std::string();
    return text;
}

}  // namespace

// Dotted addresses in the resolver's order; an empty name or failed lookup gives an empty vector.
std::vector<std::string> ResolveIPv4(const std::string& hostName) {
    std::vector<std::string> result;
    if (hostName.empty()) return result;
    AddrInfoList list = LookUpIPv4(hostName);
    for (const addrinfo* item = list.get(); item; item = item->ai_next) {
        if (item->ai_family != AF_INET || !item->ai_addr) continue;
        std::string text = DottedText(*reinterpret_cast<const sockaddr_in*>(item->ai_addr));
        if (!text.empty() && std::find(result.begin(), result.end(), text) == result.end())
            result.push_back(std::move(text));
    }
    return result;
}

}  // namespace nelvo::platform
