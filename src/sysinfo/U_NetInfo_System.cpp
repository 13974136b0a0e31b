// The operating system's network facts for the MAC look-up.
#include <algorithm>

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
            // Linux has no adapter description: the name stands in for it.
            record.Description = item.Description.empty() ? item.Name : item.Description;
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

    // The remote-access library is loaded afresh for each dial-up look-up, which asks for the
    // procedure first; Linux has none, and the answer is then "no procedure".
    const void* DialUpProcedure() override {
        dialUp_.reset();
        dialUp_.emplace();
        return dialUp_->Procedure();
    }

    std::optional<TDialUpTable> DialUpConnections() override {
        if (!dialUp_) dialUp_.emplace();
        const auto entries = dialUp_->Connections();
        if (!entries) return std::nullopt;
        TDialUpTable table;
        // The system's records carry every field this build knows of, the GUID included.
        table.RecordSize = DialUpSizeWithGuid;
        table.Count = static_cast<std::uint32_t>(entries->size());
        for (const platform::TDialUpEntry& entry : *entries) {
            TDialUpConnection& record = table.Records.emplace_back();
            record.EntryName = entry.EntryName;
            record.DeviceType = entry.DeviceType;
            record.DeviceName = entry.DeviceName;
            record.EntryGuid = GuidOf(entry.EntryGuid);
        }
        return table;
    }

    // Neither system's device tree is read yet: no device classes, so the modem's network
    // device is not found.
    std::vector<std::string> DeviceClasses() override { return {}; }
    std::vector<TDeviceRecord> PresentDevices(const std::string&) override { return {}; }

private:
    // The GUID's fields from its bytes as the system lays them out (little-endian numbers first).
    static TGuid GuidOf(const std::array<std::uint8_t, 16>& bytes) {
        TGuid guid;
        guid.Data1 = static_cast<std::uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 |
                                                static_cast<std::uint32_t>(bytes[3]) << 24);
        guid.Data2 = static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8);
        guid.Data3 = static_cast<std::uint16_t>(bytes[6] | bytes[7] << 8);
        std::copy(bytes.begin() + 8, bytes.end(), guid.Data4.begin());
        return guid;
    }

    std::optional<platform::TDialUpLibrary> dialUp_;
};

}  // namespace

std::unique_ptr<INetInfoSource> MakeSystemNetInfoSource() {
    return std::make_unique<TSystemNetInfoSource>();
}

}  // namespace nelvo
