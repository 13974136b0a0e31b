// The workstation's network adapters, their IPv4 addresses, the routing table and the permanent
// hardware address a network driver reports: the facts the MAC address look-up is built from.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nelvo::platform {

// One network interface as the system lists it.
struct TNetInterface {
    std::string Name;                           // "eth0"; on Windows the adapter's GUID text
    std::string Description;                    // the driver's text; empty where there is none
    std::uint32_t Index = 0;                    // interface index
    std::vector<std::uint8_t> HardwareAddress;  // the current address; empty when it has none
    std::vector<std::string> IPv4Addresses;     // dotted, in the system's order
    bool Loopback = false;
};

// One row of the IPv4 routing table.
struct TNetRoute {
    std::uint32_t Destination = 0;  // network byte order; 0 is the default route
    std::uint32_t InterfaceIndex = 0;
    std::uint32_t Metric = 0;
};

// Every interface in the system's order (the order of their link entries), with its IPv4
// addresses (address labels such as "eth0:1" count for their interface). Nothing when the
// system cannot list them.
std::optional<std::vector<TNetInterface>> ReadNetInterfaces();

// The routing table in the system's order, routes that are up only. Nothing when it cannot be
// read.
std::optional<std::vector<TNetRoute>> ReadRouteTable();

// The rows of a routing-table text in the kernel's format (a header line, then one route per
// line: interface, destination, gateway, flags, reference count, use, metric, ...; numbers in
// hexadecimal as the kernel writes them). Lines that do not parse are skipped; interfaces are
// turned into indexes by interfaceIndex (0: unknown, the row is skipped).
std::vector<TNetRoute> ParseRouteTable(
    const std::string& text,
    const std::function<std::uint32_t(const std::string&)>& interfaceIndex);

// The permanent hardware address the interface's driver reports (the address burnt into the
// device, whatever address is configured now). Nothing when the interface does not exist, the
// driver does not answer, or it reports no address (all zero bytes).
std::optional<std::vector<std::uint8_t>> ReadPermanentAddress(const std::string& interfaceName);

// Whether the interface is backed by a device on a bus (PCI, USB, SDIO, ...) rather than made by
// software (a bridge, a tunnel, a virtual pair or bond): the kernel links the first kind to its
// device in /sys/class/net/<name>/device. Nothing when there is no such interface.
std::optional<bool> IsHardwareInterface(const std::string& interfaceName);

// One active dial-up (remote-access) connection as the system lists it.
struct TDialUpEntry {
    std::string EntryName;
    std::string DeviceType;  // "modem", "vpn", ...
    std::string DeviceName;
    std::array<std::uint8_t, 16> EntryGuid{};  // the entry's GUID in the system's byte layout
};

// The system's remote-access library, loaded while this lives; it exists only where dial-up
// networking is installed, so it is looked for at run time. Linux has none.
class TDialUpLibrary {
public:
    TDialUpLibrary();
    ~TDialUpLibrary();
    TDialUpLibrary(const TDialUpLibrary&) = delete;
    TDialUpLibrary& operator=(const TDialUpLibrary&) = delete;

    // The code of the connection enumeration; null when the library or the procedure is missing.
    const void* Procedure() const { return procedure_; }
    // The active connections; nothing when there is no procedure or the enumeration fails.
    std::optional<std::vector<TDialUpEntry>> Connections() const;

private:
    [[maybe_unused]] void* module_ = nullptr;  // Linux loads no library
    void* procedure_ = nullptr;
};

}  // namespace nelvo::platform
