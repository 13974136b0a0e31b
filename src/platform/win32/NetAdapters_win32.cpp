// Network adapters through GetAdaptersInfo, the routing table through GetIpForwardTable, the
// permanent address through the network driver's statistics query, and dial-up connections
// through the remote-access library, loaded at run time because it is not on every system.
#include <windows.h>
#include <winsock2.h>

#include <iphlpapi.h>
#include <ras.h>
#include <raserror.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/NativeHandles.h"
#include "platform/NetAdapters.h"
#include "platform/win32/WinText.h"

namespace nelvo::platform {

namespace {

// Buffers the list calls fill, aligned for the records they hold.
using RecordBuffer = std::vector<std::uint64_t>;

std::size_t WordsFor(ULONG bytes) {
    return bytes / sizeof(std::uint64_t) + 1;
}

}  // namespace

std::optional<std::vector<TNetInterface>> ReadNetInterfaces() {
    ULONG size = 0;
    if (::GetAdaptersInfo(nullptr, &size) != ERROR_BUFFER_OVERFLOW) {
        // No adapter at all is an answer too: an empty list.
        if (size == 0) return std::vector<TNetInterface>();
        return std::nullopt;
    }
    RecordBuffer buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // The list may grow between the two calls; the call then tells the new size.
    for (int round = 0; round < 3 && rc == ERROR_BUFFER_OVERFLOW; ++round) {
        buffer.assign(WordsFor(size), 0);
        rc = ::GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size);
    }
    if (rc != ERROR_SUCCESS) return std::nullopt;
    std::vector<TNetInterface> result;
    for (auto* item = reinterpret_cast<const IP_ADAPTER_INFO*>(buffer.data()); item;
         item = item->Next) {
        TNetInterface& adapter = result.emplace_back();
        adapter.Name = item->AdapterName;
        adapter.Description = item->Description;
        adapter.Index = item->Index;
        adapter.Loopback = item->Type == MIB_IF_TYPE_LOOPBACK;
        const std::size_t length =
            std::min<std::size_t>(item->AddressLength, MAX_ADAPTER_ADDRESS_LENGTH);
        adapter.HardwareAddress.assign(item->Address, item->Address + length);
        for (const IP_ADDR_STRING* address = &item->IpAddressList; address; address = address->Next)
            if (address->IpAddress.String[0])
                adapter.IPv4Addresses.emplace_back(address->IpAddress.String);
    }
    return result;
}

std::optional<std::vector<TNetRoute>> ReadRouteTable() {
    ULONG size = 0;
    if (::GetIpForwardTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER)
        return std::nullopt;
    RecordBuffer buffer;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    for (int round = 0; round < 3 && rc == ERROR_INSUFFICIENT_BUFFER; ++round) {
        buffer.assign(WordsFor(size), 0);
        rc =
            ::GetIpForwardTable(reinterpret_cast<MIB_IPFORWARDTABLE*>(buffer.data()), &size, FALSE);
    }
    if (rc != NO_ERROR) return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_IPFORWARDTABLE*>(buffer.data());
    std::vector<TNetRoute> rows;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_IPFORWARDROW& row = table->table[i];
        rows.push_back(TNetRoute{.Destination = row.dwForwardDest,
                                 .InterfaceIndex = row.dwForwardIfIndex,
                                 .Metric = row.dwForwardMetric1});
    }
    return rows;
}

namespace {

constexpr DWORD kQueryGlobalStats = 0x00170002;  // IOCTL_NDIS_QUERY_GLOBAL_STATS
constexpr DWORD kPermanentAddress = 0x01010101;  // OID_802_3_PERMANENT_ADDRESS

UniqueHandle OpenDevice(const std::wstring& path) {
    for (const DWORD access : {DWORD{GENERIC_READ | GENERIC_WRITE}, DWORD{0}}) {
        HANDLE device = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
        if (device != INVALID_HANDLE_VALUE) return UniqueHandle(device);
        // Without rights to write, the statistics query still answers on a handle with none.
        if (::GetLastError() != ERROR_ACCESS_DENIED) break;
    }
    return UniqueHandle();
}

}  // namespace

std::optional<std::vector<std::uint8_t>> ReadPermanentAddress(const std::string& interfaceName) {
    // A name from the system, but it becomes a device path: nothing that could name another one.
    if (interfaceName.empty() || interfaceName.find_first_of("\\/") != std::string::npos)
        return std::nullopt;
    const UniqueHandle device = OpenDevice(L"\\\\.\\" + win::Widen(interfaceName));
    if (!device.Valid()) return std::nullopt;
    DWORD oid = kPermanentAddress;
    std::uint8_t answer[256] = {};
    DWORD returned = 0;
    if (!::DeviceIoControl(device.Get(), kQueryGlobalStats, &oid, sizeof oid, answer, sizeof answer,
                           &returned, nullptr) ||
        returned == 0 || returned > sizeof answer)
        return std::nullopt;
    std::vector<std::uint8_t> address(answer, answer + returned);
    if (std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0; }))
        return std::nullopt;
    return address;
}

// Windows does not tell software adapters from devices in this layer's terms; the adapter list
// already leaves out the loopback one.
std::optional<bool> IsHardwareInterface(const std::string&) {
    return std::nullopt;
}

namespace {

using RasConnection = RASCONNW;  // a macro naming the struct: usable only through an alias
using RasEnumConnectionsProc = DWORD(WINAPI*)(RasConnection*, DWORD*, DWORD*);

}  // namespace

TDialUpLibrary::TDialUpLibrary() {
    // The system folder only: a library of that name elsewhere is not the system's.
    HMODULE module = ::LoadLibraryExW(L"rasapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return;
    module_ = module;
    procedure_ = reinterpret_cast<void*>(::GetProcAddress(module, "RasEnumConnectionsW"));
}

TDialUpLibrary::~TDialUpLibrary() {
    if (module_) ::FreeLibrary(static_cast<HMODULE>(module_));
}

std::optional<std::vector<TDialUpEntry>> TDialUpLibrary::Connections() const {
    if (!procedure_) return std::nullopt;
    const auto enumerate = reinterpret_cast<RasEnumConnectionsProc>(procedure_);
    std::vector<RasConnection> records(1);
    DWORD bytes = sizeof(RasConnection), count = 0;
    records[0].dwSize = sizeof(RasConnection);
    DWORD rc = enumerate(records.data(), &bytes, &count);
    if (rc == ERROR_BUFFER_TOO_SMALL) {
        records.assign(bytes / sizeof(RasConnection) + 1, RasConnection{});
        records[0].dwSize = sizeof(RasConnection);
        bytes = static_cast<DWORD>(records.size() * sizeof(RasConnection));
        rc = enumerate(records.data(), &bytes, &count);
    }
    if (rc != ERROR_SUCCESS) return std::nullopt;
    std::vector<TDialUpEntry> entries;
    for (DWORD i = 0; i < count && i < records.size(); ++i) {
        TDialUpEntry& entry = entries.emplace_back();
        entry.EntryName = win::Narrow(records[i].szEntryName);
        entry.DeviceType = win::Narrow(records[i].szDeviceType);
        entry.DeviceName = win::Narrow(records[i].szDeviceName);
        std::memcpy(entry.EntryGuid.data(), &records[i].guidEntry, entry.EntryGuid.size());
    }
    return entries;
}

}  // namespace nelvo::platform
