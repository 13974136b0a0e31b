// The operating system's network facts for the MAC look-up.
#include "platform/NetAdapters.h"
#include "sysinfo/U_NetInfo.h"

namespace nelvo {

namespace {

class TSystemNetInfoSource final : public INetInfoSource {
public:
    std::optional<std::vector<TAdapterRecord>> Adapters() override {
        auto interfaces = platform::ReadNetInterfaces();
        if (!interfaces) return std::nullopt;
        std::vector<TAdapterRecord> adapters;
        for (platform::TNetInterface& item : *interfaces) {
            // The system's adapter list has no loopback adapter: 127.0.0.1 belongs to no MAC.
            if (item.Loopback) continue;
            TAdapterRecord& record = adapters.emplace_back();
            record.AdapterName = item.Name;
            record.Description = item.Name;
            record.Index = item.Index;
            // An address that does not fit the record is not the adapter's: none rather than a
            // shortened one.
            if (item.HardwareAddress.size() <= record.Address.size()) {
                record.AddressLength = static_cast<std::uint32_t>(item.HardwareAddress.size());
                std::copy(item.HardwareAddress.begin(), item.HardwareAddress.end(),
                          record.Address.begin());
            }
            record.IpAddresses = std::move(item.IPv4Addresses);
            // An adapter without an IPv4 address is listed with the empty address.
            if (record.IpAddresses.empty()) record.IpAddresses.emplace_back("0.0.0.0");
        }
        return adapters;
    }

    std::optional<TRouteTable> Routes() override {
        auto rows = platform::ReadRouteTable();
        if (!rows) return std::nullopt;
        TRouteTable table;
        for (const platform::TNetRoute& row : *rows)
            table.Rows.push_back(TRouteRow{.Destination = row.Destination,
                                           .InterfaceIndex = row.InterfaceIndex,
                                           .Metric1 = row.Metric});
        table.NumEntries = static_cast<std::uint32_t>(table.Rows.size());
        return table;
    }

    std::optional<std::vector<std::uint8_t>> DevicePermanentAddress(
        const std::string& deviceName) override {
        return platform::ReadPermanentAddress(deviceName);
    }

    std::optional<bool> IsHardwareAdapter(const std::string& deviceName) override {
        return platform::IsHardwareInterface(deviceName);
    }

    // Linux has no dial-up connection list and no device tree of this kind: nothing found.
    const void* DialUpProcedure() override { return nullptr; }
    std::optional<TDialUpTable> DialUpConnections() override { return std::nullopt; }
    std::vector<std::string> DeviceClasses() override { return {}; }
    std::vector<TDeviceRecord> PresentDevices(const std::string&) override { return {}; }
};

}  // namespace

std::unique_ptr<INetInfoSource> MakeSystemNetInfoSource() {
    return std::make_unique<TSystemNetInfoSource>();
}

}  // namespace nelvo
