// The MAC look-up steps and the list build over INetInfoSource.
#include "sysinfo/U_NetInfo.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "tools/QxSysTools.h"

namespace nelvo {

namespace {

// An address in a diagnostic line: hexadecimal, as wide as a pointer.
std::string AddressText(const void* address) {
    // Asks IntToHex for twice the pointer's byte size in digits, so a 64-bit build prints 16
    // hexadecimal digits and every address in the diagnostics has the same width.
    return IntToHex(reinterpret_cast<std::uintptr_t>(address), 2 * sizeof(void*));
}
std::string AddressText(std::uintptr_t address) {
    return IntToHex(address, 2 * sizeof(void*));
}

// The bytes a routing table states it has: its row count, then its rows.
std::uint64_t TableBytes(const TRouteTable& table) {
    // The row count is widened to 64 bits before multiplying, so a huge stated count cannot wrap.
    // With 12-byte rows and a 4-byte count, a table stating 3 rows gives 4 + 3 * 12 = 40.
    return sizeof(table.NumEntries) + std::uint64_t{table.NumEntries} * sizeof(TRouteRow);
}

void AddLine(std::vector<std::string>* log, std::string line) {
    // A null log drops the line, so every diagnostic path works the same with or without a log.
    if (log) log->push_back(std::move(line));
}

}  // namespace

// The size grows with the major and minor version, and FindDeviceFromRas compares it with the two
// thresholds. Version 5.1 gives 1368, which is at least DialUpSizeWithGuid, so both the GUID and
// the device fields are read. Version 4.0 gives 816, so only the device fields are read. Versions
// below 4 give 524, so neither is read.
std::uint32_t DialUpRecordSize(int major, int minor) {
    if (major < 4) return 524;
    if (major == 4) return minor == 0 ? 816 : 1340;
    if (major == 5) return minor == 0 ? 1356 : 1368;
    return 1384;
}

std::string MacToText(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    // A count of 0 gives the empty string, which every look-up step treats as "no MAC found".
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += '-';
        text += IntToHex(bytes[i], 2);
    }
    return text;
}

std::string GuidToText(const TGuid& guid) {
    const auto& d = guid.Data4;
    // Data4 is split as two bytes, then a hyphen, then six bytes. This gives the braced form that
    // FindDeviceFromRas compares with an adapter name, for example
    // "{4D36E972-E325-11CE-BFC1-08002BE10318}".
    return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}",
                       guid.Data1, guid.Data2, guid.Data3, d[0], d[1], d[2], d[3], d[4], d[5], d[6],
                       d[7]);
}

bool IsAdapterRecordReadable(const TAdapterRecord& adapter) {
    // Address holds 8 bytes, so a stated length of 6 passes and a length of 20 fails. A failing
    // record is never read past its array.
    return adapter.AddressLength <= adapter.Address.size();
}

// --- one list build
// -------------------------------------------------------------------------------

TAdapterScan::TAdapterScan(INetInfoSource& source, std::vector<TAdapterRecord> adapters,
                           std::vector<std::string>* log)
    : source_(source), adapters_(std::move(adapters)), log_(log) {}

void TAdapterScan::Diagnostic(std::string line) {
    AddLine(log_, std::move(line));
}

const TRouteTable* TAdapterScan::RouteTable() {
    // The flag is set before the read, so a failed read (nullopt) is not retried during this
    // build. The returned pointer points into routes_, which is never replaced afterwards.
    if (!routesRead_) {
        routesRead_ = true;
        routes_ = source_.Routes();
    }
    return routes_ ? &*routes_ : nullptr;
}

bool TAdapterScan::RouteTableReadable(const TRouteTable& table) const {
    // Every loop below indexes Rows up to NumEntries, so this check must pass before any of those
    // loops runs.
    return table.NumEntries <= table.Rows.size();
}

std::string TAdapterScan::HardwareAddress(const TAdapterRecord& adapter) const {
    // An unreadable record yields no MAC here and writes no log line. GetMacFromAdapterInfo is the
    // step that logs it.
    if (!IsAdapterRecordReadable(adapter)) return {};
    return MacToText(adapter.Address.data(), adapter.AddressLength);
}

std::string TAdapterScan::FindMac(const TAdapterRecord& adapter) {
    // Each step runs only when the earlier ones gave nothing. The route-table lookup for the
    // metric is evaluated only when step (d) is reached, which keeps the table unread for adapters
    // resolved earlier.
    std::string mac = GetMacFromDevice(adapter.AdapterName);
    if (mac.empty()) mac = GetMacFromAdapterInfo(adapter);
    if (mac.empty()) mac = GetMacFromRas(adapter.AdapterName, adapter.Description);
    if (mac.empty()) mac = GetMacFromMetric(adapter, GetMetricFormIndex(adapter.Index));
    if (mac.empty()) mac = GetMacFromDefaultMetric();
    return mac;
}

std::string TAdapterScan::GetMacFromDevice(const std::string& adapterName) {
    if (adapterName.empty()) return {};  // no device has an empty name
    const auto address = source_.DevicePermanentAddress(adapterName);
    // An empty byte list counts as no answer, just like a failed query.
    if (!address || address->empty()) return {};
    return MacToText(address->data(), address->size());
}

std::string TAdapterScan::GetMacFromAdapterInfo(const TAdapterRecord& adapter) {
    if (!IsAdapterRecordReadable(adapter)) {
        // The log line carries the record's address in memory, so the bad record can be located.
        Diagnostic(
            fmt::format("Address {} is not ok to read IP_ADAPTER_INFO in GetMacFromAdapterInfo",
                        AddressText(&adapter)));
        return {};
    }
    return HardwareAddress(adapter);
}

std::optional<TRasDevice> TAdapterScan::FindDeviceFromRas(const std::string& entryGuid,
                                                          const std::string& entryName) {
    // The procedure must exist and lie in executable memory, as checked by IsCodeMemory on its
    // first byte, before any connection is enumerated.
    const void* procedure = source_.DialUpProcedure();
    if (!procedure) return std::nullopt;
    if (!IsCodeMemory(procedure, 1)) {
        Diagnostic(fmt::format(
            "Address {} is not ok to exec RasEnumConnectionsW in FindDeviceFromRas \"{}\" \"{}\"",
            AddressText(procedure), entryGuid, entryName));
        return std::nullopt;
    }
    const auto table = source_.DialUpConnections();
    if (!table) return std::nullopt;

    const auto base = reinterpret_cast<std::uintptr_t>(table->Records.data());
    for (std::uint32_t i = 0; i < table->Count; ++i) {
        // Count is what the system reports. When it exceeds the records held, the offending index
        // is logged, with the address record i would occupy, and the search stops.
        if (i >= table->Records.size()) {
            Diagnostic(fmt::format(
                "Address {} is not ok to read {} in FindDeviceFromRas \"{}\" \"{}\" i={} "
                "ConnectionsCount={}",
                AddressText(base + std::uintptr_t{i} * sizeof(TDialUpConnection)),
                table->RecordSize, entryGuid, entryName, i, table->Count));
            return std::nullopt;
        }
        const TDialUpConnection& connection = table->Records[i];
        // Older systems' records end before the later fields: those read as empty.
        const std::string guid =
            table->RecordSize >= DialUpSizeWithGuid ? GuidToText(connection.EntryGuid) : "";
        const bool withDevice = table->RecordSize >= DialUpSizeWithDevice;
        // A match needs non-empty values on both sides, so two empty GUIDs or names never pair up.
        const bool sameGuid = !guid.empty() && !entryGuid.empty() && guid == entryGuid;
        const bool sameName = !connection.EntryName.empty() && !entryName.empty() &&
                              connection.EntryName == entryName;
        if (!sameGuid && !sameName) continue;
        TRasDevice device;
        if (withDevice) {
            device.DeviceType = connection.DeviceType;
            device.DeviceName = connection.DeviceName;
        }
        // Only the first matching connection is used. If its record is too short for the device
        // fields, or its device name is empty, the search ends without a device instead of trying
        // later connections.
        if (device.DeviceName.empty()) return std::nullopt;
        return device;
    }
    return std::nullopt;
}

std::optional<TNetDevice> TAdapterScan::FindNetDeviceForModem(const std::string& deviceType,
                                                              const std::string& deviceName) {
    const auto same = [](const std::string& value, const std::string& wanted) {
        return !value.empty() && !wanted.empty() && value == wanted;
    };
    // A "MODEM" type, with letter case ignored by SameText, narrows the search to the modem class.
    // Any other type scans every class the system lists.
    const std::vector<std::string> classes = SameText(deviceType, "MODEM")
                                                 ? std::vector<std::string>{ModemClassGuid}
                                                 : source_.DeviceClasses();
    std::optional<TDeviceRecord> modem;
    for (const std::string& deviceClass : classes) {
        // The first present device whose friendly name, description or driver description equals
        // the connection's device name is taken as the modem, and the scan of the remaining
        // classes stops.
        for (TDeviceRecord& device : source_.PresentDevices(deviceClass)) {
            if (same(device.FriendlyName, deviceName) || same(device.DeviceDesc, deviceName) ||
                same(device.DriverDesc, deviceName)) {
                modem = std::move(device);
                break;
            }
        }
        if (modem) break;
    }
    if (!modem) return std::nullopt;

    // The network device counts as the modem's when it sits at the same location. Either the
    // location text or the location paths must be equal and non-empty.
    for (const TDeviceRecord& device : source_.PresentDevices(NetClassGuid)) {
        // Location paths are raw bytes: equal length and equal bytes.
        if (same(device.LocationInformation, modem->LocationInformation) ||
            same(device.LocationPaths, modem->LocationPaths))
            return TNetDevice{.FriendlyName = device.FriendlyName,
                              .DeviceDesc = device.DeviceDesc,
                              .NetCfgInstanceId = device.NetCfgInstanceId};
    }
    return std::nullopt;
}

std::string TAdapterScan::GetMacFromRas(const std::string& adapterName,
                                        const std::string& description) {
    // The adapter's name is matched against the connection GUID and its description against the
    // entry name.
    const auto connection = FindDeviceFromRas(adapterName, description);
    if (!connection) return {};
    const auto device = FindNetDeviceForModem(connection->DeviceType, connection->DeviceName);
    if (!device) return {};

    // Adapters are looked up by name with letter case ignored. The first adapter with that name
    // decides, even when its own address is empty.
    const auto adapterNamed = [&](const std::string& name) -> std::string {
        if (name.empty()) return {};
        for (const TAdapterRecord& adapter : adapters_)
            if (SameText(adapter.AdapterName, name)) return HardwareAddress(adapter);
        return {};
    };
    // Each of the three device identifiers is tried first against the adapter list and then
    // against the driver's permanent address, in the order friendly name, description, instance
    // id.
    std::string mac = adapterNamed(device->FriendlyName);
    if (mac.empty()) mac = adapterNamed(device->DeviceDesc);
    if (mac.empty()) mac = GetMacFromDevice(device->FriendlyName);
    if (mac.empty()) mac = GetMacFromDevice(device->DeviceDesc);
    if (mac.empty()) mac = adapterNamed(device->NetCfgInstanceId);
    if (mac.empty()) mac = GetMacFromDevice(device->NetCfgInstanceId);
    return mac;
}

std::uint32_t TAdapterScan::GetMetricFormIndex(std::uint32_t interfaceIndex) {
    const TRouteTable* table = RouteTable();
    if (!table) return 0;
    if (!RouteTableReadable(*table)) {
        Diagnostic(fmt::format("Address {} is not ok to read {} in GetMetricFormIndex {}",
                               AddressText(table), TableBytes(*table), interfaceIndex));
        return 0;
    }
    // The first row for the interface gives the metric. The result is 0 both when no row matches
    // and when that row's metric is 0, so GetMacFromMetric then searches metric 0.
    for (std::uint32_t r = 0; r < table->NumEntries; ++r)
        if (table->Rows[r].InterfaceIndex == interfaceIndex) return table->Rows[r].Metric1;
    return 0;
}

std::string TAdapterScan::GetMacFromMetric(const TAdapterRecord& adapter, std::uint32_t metric) {
    const TRouteTable* table = RouteTable();
    if (!table) return {};
    if (!RouteTableReadable(*table)) {
        Diagnostic(fmt::format("Address {} is not ok to read {} in GetMacFromMetric {} {}",
                               AddressText(table), TableBytes(*table), AddressText(&adapter),
                               metric));
        return {};
    }
    // An adapter backed by hardware wins; one the system cannot tell about serves only when no
    // such adapter shares the metric; one the system knows to be made by software (a bridge, a
    // tunnel, a virtual pair) never lends its address. On Linux subnet routes mostly have metric
    // 0, so a VPN tunnel would otherwise report the address of a container or virtual-machine
    // bridge. Candidates are met in table order, each asked once.
    std::string unknownKind;  // the first address of an adapter of unknown kind
    // Holds the interface indexes already scanned, so several routes of one interface with the
    // same metric lead to only one round of queries.
    std::vector<std::uint32_t> tried;
    for (std::uint32_t r = 0; r < table->NumEntries; ++r) {
        const TRouteRow& row = table->Rows[r];
        if (row.Metric1 != metric) continue;
        if (std::find(tried.begin(), tried.end(), row.InterfaceIndex) != tried.end()) continue;
        for (std::size_t k = 0; k < adapters_.size(); ++k) {
            const TAdapterRecord& other = adapters_[k];
            if (!IsAdapterRecordReadable(other)) {
                Diagnostic(fmt::format(
                    "Address {} is not ok to read IP_ADAPTER_INFO in GetMacFromMetric {} {} "
                    "FrIdx={} AdapterIndex={}",
                    AddressText(&other), AddressText(&adapter), metric, r, k));
                // An unreadable record stops the adapter scan for this route row only. Later rows
                // are still tried.
                break;
            }
            // The adapter being resolved is excluded by identity. This works because FindMac
            // receives a reference into adapters_.
            if (&other == &adapter || other.Index != row.InterfaceIndex) continue;
            const std::optional<bool> hardware = source_.IsHardwareAdapter(other.AdapterName);
            // The guard skips adapters known to be software ones, and skips unknown adapters once
            // an unknown address is already held. Example: rows of metric 0 on interface 3
            // (unknown kind, MAC A) and interface 5 (hardware, MAC B) keep A, then return B.
            if (hardware == false || (!hardware && !unknownKind.empty())) continue;
            std::string mac = HardwareAddress(other);
            if (mac.empty()) mac = GetMacFromDevice(other.AdapterName);
            // This may recurse into the dial-up lookup for the other adapter, with its own name
            // and description.
            if (mac.empty()) mac = GetMacFromRas(other.AdapterName, other.Description);
            if (mac.empty()) continue;
            if (hardware) return mac;
            unknownKind = std::move(mac);
        }
        tried.push_back(row.InterfaceIndex);
    }
    return unknownKind;
}

std::string TAdapterScan::GetMacFromDefaultMetric() {
    const TRouteTable* table = RouteTable();
    if (!table) return {};
    if (!RouteTableReadable(*table)) {
        Diagnostic(fmt::format("Address {} is not ok to read {} in GetMacFromDefaultMetric",
                               AddressText(table), TableBytes(*table)));
        return {};
    }
    const TRouteRow* best = nullptr;
    for (std::uint32_t r = 0; r < table->NumEntries; ++r) {
        const TRouteRow& row = table->Rows[r];
        // The strict comparison keeps the first default route among equal metrics. For example,
        // metrics 25, 10 and 10 select the second row.
        if (row.Destination == 0 && (!best || row.Metric1 < best->Metric1)) best = &row;
    }
    if (!best) return {};
    for (std::size_t k = 0; k < adapters_.size(); ++k) {
        const TAdapterRecord& adapter = adapters_[k];
        // Unlike in GetMacFromMetric, an unreadable record before the match ends this whole step.
        if (!IsAdapterRecordReadable(adapter)) {
            Diagnostic(fmt::format(
                "Address {} is not ok to read IP_ADAPTER_INFO in GetMacFromDefaultMetric "
                "AdapterIndex={}",
                AddressText(&adapter), k));
            return {};
        }
        if (adapter.Index != best->InterfaceIndex) continue;
        std::string mac = HardwareAddress(adapter);
        if (mac.empty()) mac = GetMacFromDevice(adapter.AdapterName);
        // The first adapter with the route's interface index decides, even when it yields no MAC.
        return mac;
    }
    return {};
}

// --- the list
// -------------------------------------------------------------------------------------

void GetAdaptersInfoList(INetInfoSource& source, std::vector<std::string>& list, int mode,
                         const std::string& separator, std::vector<std::string>* log) {
    // The list is emptied even when the adapter list cannot be read, so a failure leaves it empty.
    list.clear();
    auto adapters = source.Adapters();
    if (!adapters) return;
    // The scan owns the adapters, and records refers to its copy. That is what makes the identity
    // test in GetMacFromMetric work.
    TAdapterScan scan(source, std::move(*adapters), log);
    const auto& records = scan.Adapters();
    for (std::size_t i = 0; i < records.size(); ++i) {
        const TAdapterRecord& adapter = records[i];
        if (!IsAdapterRecordReadable(adapter)) {
            AddLine(log,
                    fmt::format(
                        "Address {} is not ok to read IP_ADAPTER_INFO {} in GetAdaptersInfoList",
                        AddressText(&adapter), i));
            // An unreadable record ends the whole list, so adapters after it are not listed.
            break;
        }
        const std::string mac = scan.FindMac(adapter);
        // Mode 2 and above lists one MAC per adapter, an empty one included, and ignores the IP
        // addresses.
        if (mode >= 2) {
            list.push_back(mac);
            continue;
        }
        for (std::size_t j = 0; j < adapter.IpAddresses.size(); ++j) {
            const std::string& address = adapter.IpAddresses[j];
            // Text longer than a dotted IPv4 address stops this adapter's remaining addresses.
            if (address.size() > MaxIpAddressText) {
                AddLine(log, fmt::format("Address {} is not ok to read IP_ADDR_STRING in "
                                         "GetAdaptersInfoList AdapterIndex={} IpAddrIndex={}",
                                         AddressText(&address), i, j));
                break;
            }
            list.push_back(mode == 0 ? address + separator + mac : address);
        }
    }
}

void GetAdaptersInfoList(std::vector<std::string>& list, int mode, const std::string& separator,
                         std::vector<std::string>* log) {
    // The system source lives only for this call.
    const auto source = MakeSystemNetInfoSource();
    GetAdaptersInfoList(*source, list, mode, separator, log);
}

std::string AdapterListValue(const std::vector<std::string>& list, const std::string& name,
                             const std::string& separator) {
    // An empty separator would match at position 0 of every line, so it is refused.
    if (name.empty() || separator.empty()) return {};
    for (const std::string& line : list) {
        // The line splits at the first separator, so the value may itself contain the separator.
        // For example, "a=b=c" looked up as "a" gives "b=c".
        const auto at = line.find(separator);
        if (at != std::string::npos && SameText(std::string_view(line).substr(0, at), name))
            return line.substr(at + separator.size());
    }
    return {};
}

}  // namespace nelvo
