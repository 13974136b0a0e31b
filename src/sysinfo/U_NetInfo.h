// The workstation's IP addresses with the MAC address of the adapter that carries each, for the
// bank's anti-fraud checks.
//
// An adapter may report no hardware address (dial-up, tunnels, virtual adapters), so the MAC is
// looked for in up to five places, from the most direct to the most indirect: the driver's
// permanent address, the adapter's own address, the network device beside the modem of its
// dial-up connection, another adapter with a route of the same metric, and the adapter behind
// the default route. All facts come through INetInfoSource, so the same steps run on the system
// and on recorded data.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nelvo {

// The longest hardware address an adapter record holds.
inline constexpr std::size_t MaxAdapterAddressLength = 8;
// The longest dotted IPv4 text an address element holds ("255.255.255.255").
inline constexpr std::size_t MaxIpAddressText = 15;

// One adapter as the system lists it. AddressLength is what the system states; it is used only
// when it fits the bytes the record holds.
struct TAdapterRecord {
    std::string AdapterName;  // the name the device query takes ("eth0" on Linux)
    std::string Description;
    std::uint32_t AddressLength = 0;
    std::array<std::uint8_t, MaxAdapterAddressLength> Address{};
    std::uint32_t Index = 0;  // interface index
    std::vector<std::string> IpAddresses;
};

// One row of the routing table. A table states its number of rows; the rows held must cover it.
struct TRouteRow {
    std::uint32_t Destination = 0;  // network byte order; 0.0.0.0 is a default route
    std::uint32_t InterfaceIndex = 0;
    std::uint32_t Metric1 = 0;
};
struct TRouteTable {
    std::uint32_t NumEntries = 0;
    std::vector<TRouteRow> Rows;
};

// Dial-up connections. The record size is the one the system expects for its version; the
// fields a record carries depend on it (see DialUpRecordSize).
struct TGuid {
    std::uint32_t Data1 = 0;
    std::uint16_t Data2 = 0;
    std::uint16_t Data3 = 0;
    std::array<std::uint8_t, 8> Data4{};
};
struct TDialUpConnection {
    std::string EntryName{};
    std::string DeviceType{};
    std::string DeviceName{};
    TGuid EntryGuid{};
};
struct TDialUpTable {
    std::uint32_t RecordSize = 0;
    std::uint32_t Count = 0;  // connections the system reports; the records held must cover it
    std::vector<TDialUpConnection> Records;
};

// A present device of a device class, with the properties and driver values the modem and
// network-device matching reads.
struct TDeviceRecord {
    std::string FriendlyName{};
    std::string DeviceDesc{};
    std::string LocationInformation{};
    std::string LocationPaths{};  // raw bytes
    std::string DriverDesc{};
    std::string NetCfgInstanceId{};
};

inline constexpr char ModemClassGuid[] = "{4D36E96D-E325-11CE-BFC1-08002BE10318}";
inline constexpr char NetClassGuid[] = "{4D36E972-E325-11CE-BFC1-08002BE10318}";

// The record size the dial-up enumeration expects on a Windows version.
std::uint32_t DialUpRecordSize(int major, int minor);
inline constexpr std::uint32_t DialUpSizeWithDevice = 816;
inline constexpr std::uint32_t DialUpSizeWithGuid = 1356;

// The narrow layer of system facts. Each answer is a fresh question to the system; nothing
// here caches.
class INetInfoSource {
public:
    virtual ~INetInfoSource() = default;
    // The adapter list in the system's order; nothing when the system cannot give it.
    virtual std::optional<std::vector<TAdapterRecord>> Adapters() = 0;
    // The routing table, unsorted; nothing when it cannot be read.
    virtual std::optional<TRouteTable> Routes() = 0;
    // The permanent address the driver of the named device reports; nothing when the device
    // cannot be opened or does not answer.
    virtual std::optional<std::vector<std::uint8_t>> DevicePermanentAddress(
        const std::string& deviceName) = 0;
    // The code of the dial-up enumeration procedure; null when the dial-up library or the
    // procedure is missing.
    virtual const void* DialUpProcedure() = 0;
    // The active dial-up connections; nothing when the enumeration fails.
    virtual std::optional<TDialUpTable> DialUpConnections() = 0;
    // The device classes the system enumerates, in its order.
    virtual std::vector<std::string> DeviceClasses() = 0;
    // The present devices of a class, in the system's order.
    virtual std::vector<TDeviceRecord> PresentDevices(const std::string& classGuid) = 0;
    // Whether the named adapter is backed by a hardware device rather than made by software
    // (a bridge, a tunnel, a virtual pair); nothing when the system cannot tell.
    virtual std::optional<bool> IsHardwareAdapter(const std::string&) { return std::nullopt; }
};

// The operating system's facts. On Linux: interfaces from getifaddrs (the loopback interface
// is not an adapter; an adapter without IPv4 address shows "0.0.0.0"), the adapter name and
// description are the interface name, the routing table from /proc/net/route, the permanent
// address through ethtool; there are no dial-up connections and no device tree. On Windows: the
// adapter list with its GUID names and driver descriptions, the IPv4 forwarding table, the
// driver's permanent address and the remote-access connections; no device tree yet.
std::unique_ptr<INetInfoSource> MakeSystemNetInfoSource();

// The MAC text: the bytes as two upper-case hexadecimal digits each, joined by "-".
std::string MacToText(const std::uint8_t* bytes, std::size_t count);
// A GUID as braced upper-case text: "{4D36E972-E325-11CE-BFC1-08002BE10318}".
std::string GuidToText(const TGuid& guid);

// What FindDeviceFromRas gives for a matching connection.
struct TRasDevice {
    std::string DeviceType{};
    std::string DeviceName{};
};
// What FindNetDeviceForModem gives for the network device installed where the modem is.
struct TNetDevice {
    std::string FriendlyName{};
    std::string DeviceDesc{};
    std::string NetCfgInstanceId{};
};

// One list build: the adapter list it was given, the routing table read at most once and on
// first need, and the diagnostic lines it writes (when a log list was given). The component
// look-ups are public so that each step can be asked on its own.
class TAdapterScan {
public:
    TAdapterScan(INetInfoSource& source, std::vector<TAdapterRecord> adapters,
                 std::vector<std::string>* log);

    const std::vector<TAdapterRecord>& Adapters() const { return adapters_; }

    // Steps (a) to (e), in order, until one gives a MAC; empty when none does.
    std::string FindMac(const TAdapterRecord& adapter);

    std::string GetMacFromDevice(const std::string& adapterName);
    std::string GetMacFromAdapterInfo(const TAdapterRecord& adapter);
    std::string GetMacFromRas(const std::string& adapterName, const std::string& description);
    std::string GetMacFromMetric(const TAdapterRecord& adapter, std::uint32_t metric);
    std::string GetMacFromDefaultMetric();
    std::uint32_t GetMetricFormIndex(std::uint32_t interfaceIndex);
    std::optional<TRasDevice> FindDeviceFromRas(const std::string& entryGuid,
                                                const std::string& entryName);
    std::optional<TNetDevice> FindNetDeviceForModem(const std::string& deviceType,
                                                    const std::string& deviceName);

    // Whether the routing table has been read in this build.
    bool RoutesRead() const { return routesRead_; }

private:
    const TRouteTable* RouteTable();
    bool RouteTableReadable(const TRouteTable& table) const;
    std::string HardwareAddress(const TAdapterRecord& adapter) const;
    void Diagnostic(std::string line);

    INetInfoSource& source_;
    std::vector<TAdapterRecord> adapters_;
    std::vector<std::string>* log_;
    bool routesRead_ = false;
    std::optional<TRouteTable> routes_;
};

// A record that can be read as the system states it: its hardware address fits the record.
bool IsAdapterRecordReadable(const TAdapterRecord& adapter);

// Clears the list and fills it. Mode 0: "IP" + separator + "MAC" per IP address; mode 1: the
// IP address alone; mode 2 or more: the MAC alone, one line per adapter. log, when given,
// receives the diagnostic lines of the build. The first form asks the operating system.
void GetAdaptersInfoList(std::vector<std::string>& list, int mode, const std::string& separator,
                         std::vector<std::string>* log = nullptr);
void GetAdaptersInfoList(INetInfoSource& source, std::vector<std::string>& list, int mode,
                         const std::string& separator, std::vector<std::string>* log = nullptr);

// The value of the first "name<separator>value" line whose name equals the given one (letter
// case ignored, as a string list's name look-up does); empty when there is none or the name is
// empty.
std::string AdapterListValue(const std::vector<std::string>& list, const std::string& name,
                             const std::string& separator = "=");

}  // namespace nelvo
