// The routing table in the text form Linux prints it: pure parsing, built on every system so
// that recorded tables can be read anywhere.
#include <cstdlib>
#include <sstream>

#include "platform/NetAdapters.h"

namespace nelvo::platform {

std::vector<TNetRoute> ParseRouteTable(
    const std::string& text,
    const std::function<std::uint32_t(const std::string&)>& interfaceIndex) {
    constexpr unsigned long kRouteUp = 0x0001;  // RTF_UP
    std::vector<TNetRoute> rows;
    std::istringstream lines(text);
    std::string line;
    bool header = true;
    while (std::getline(lines, line)) {
        if (header) {  // "Iface Destination Gateway Flags ..."
            header = false;
            continue;
        }
        std::istringstream fields(line);
        std::string name, destination, gateway, flags, references, use, metric;
        if (!(fields >> name >> destination >> gateway >> flags >> references >> use >> metric))
            continue;
        char* end = nullptr;
        const unsigned long destinationValue = std::strtoul(destination.c_str(), &end, 16);
        if (destination.size() != 8 || *end != '\0') continue;
        const unsigned long flagValue = std::strtoul(flags.c_str(), &end, 16);
        if (flags.empty() || *end != '\0' || (flagValue & kRouteUp) == 0) continue;
        // 64 bits on every system: a long has only 32 on Windows, where a value past the range
        // would come back as the largest one and pass for a metric.
        const unsigned long long metricValue = std::strtoull(metric.c_str(), &end, 10);
        if (metric.empty() || *end != '\0' || metric[0] == '-' || metricValue > 0xFFFFFFFFull)
            continue;
        const std::uint32_t index = interfaceIndex(name);
        if (index == 0) continue;
        // The kernel prints the address as the number it holds in memory, so the value read
        // back is in network byte order again ("0100A8C0" is 192.168.0.1 on a little-endian
        // machine).
        rows.push_back(TNetRoute{.Destination = static_cast<std::uint32_t>(destinationValue),
                                 .InterfaceIndex = index,
                                 .Metric = static_cast<std::uint32_t>(metricValue)});
    }
    return rows;
}

}  // namespace nelvo::platform
