// Recorded network facts for the MAC look-up: adapters, routes, driver answers, dial-up
// connections and device-tree entries as a test lays them out, with counters of what was asked.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "sysinfo/U_NetInfo.h"

namespace nelvo::test {

// Hardware addresses the tests give adapters, with their texts.
inline const std::vector<std::uint8_t> MacA = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
inline const std::vector<std::uint8_t> MacB = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
inline const std::vector<std::uint8_t> MacP = {0x00, 0x1B, 0x21, 0xAA, 0xBB, 0xCC};
inline constexpr char TextA[] = "00-11-22-33-44-55";
inline constexpr char TextB[] = "52-54-00-12-34-56";
inline constexpr char TextP[] = "00-1B-21-AA-BB-CC";

class TRecordedNetInfo final : public INetInfoSource {
public:
    std::optional<std::vector<TAdapterRecord>> adapters = std::vector<TAdapterRecord>{};
    std::optional<TRouteTable> routes;  // no table unless a test gives one
    std::map<std::string, std::vector<std::uint8_t>> permanent;
    const void* dialUpProcedure = nullptr;
    std::optional<TDialUpTable> dialUp;
    std::vector<std::string> classes;
    std::map<std::string, std::vector<TDeviceRecord>> devices;
    std::map<std::string, bool> hardware;  // adapters the system can tell about

    int routeReads = 0;
    std::vector<std::string> deviceQueries;
    std::vector<std::string> classesSearched;

    std::optional<std::vector<TAdapterRecord>> Adapters() override { return adapters; }
    std::optional<TRouteTable> Routes() override {
        ++routeReads;
        return routes;
    }
    std::optional<std::vector<std::uint8_t>> DevicePermanentAddress(
        const std::string& deviceName) override {
        deviceQueries.push_back(deviceName);
        const auto found = permanent.find(deviceName);
        if (found == permanent.end()) return std::nullopt;
        return found->second;
    }
    const void* DialUpProcedure() override { return dialUpProcedure; }
    std::optional<TDialUpTable> DialUpConnections() override { return dialUp; }
    std::vector<std::string> DeviceClasses() override { return classes; }
    std::vector<TDeviceRecord> PresentDevices(const std::string& classGuid) override {
        classesSearched.push_back(classGuid);
        const auto found = devices.find(classGuid);
        return found == devices.end() ? std::vector<TDeviceRecord>{} : found->second;
    }

    std::optional<bool> IsHardwareAdapter(const std::string& deviceName) override {
        const auto found = hardware.find(deviceName);
        if (found == hardware.end()) return std::nullopt;
        return found->second;
    }

    // A table whose stated row count is what it holds.
    void SetRoutes(std::vector<TRouteRow> rows) {
        routes = TRouteTable{.NumEntries = static_cast<std::uint32_t>(rows.size()),
                             .Rows = std::move(rows)};
    }
};

// An adapter record; an empty mac means no hardware address.
inline TAdapterRecord Adapter(std::string name, std::uint32_t index, std::vector<std::string> ips,
                              std::vector<std::uint8_t> mac = {}) {
    TAdapterRecord record;
    record.AdapterName = name;
    record.Description = name + " adapter";
    record.Index = index;
    record.IpAddresses = std::move(ips);
    record.AddressLength = static_cast<std::uint32_t>(mac.size());
    for (std::size_t i = 0; i < mac.size() && i < record.Address.size(); ++i)
        record.Address[i] = mac[i];
    return record;
}

inline constexpr std::uint32_t DefaultRoute = 0;
inline constexpr std::uint32_t SomeNetwork = 0x0000A8C0;  // 192.168.0.0 as the table holds it

// A diagnostic line with its addresses (pointer-wide hexadecimal) replaced by "<p>".
inline std::string Normalised(const std::string& line) {
    static const std::regex address("[0-9A-F]{" + std::to_string(2 * sizeof(void*)) + "}");
    return std::regex_replace(line, address, "<p>");
}
inline std::vector<std::string> Normalised(const std::vector<std::string>& lines) {
    std::vector<std::string> result;
    for (const auto& line : lines) result.push_back(Normalised(line));
    return result;
}

}  // namespace nelvo::test
