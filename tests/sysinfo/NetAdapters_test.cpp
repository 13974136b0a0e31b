// The network facts: the routing-table text, the interfaces and the permanent-address query on
// this machine, and the list built from them.
#include "platform/NetAdapters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "sysinfo/U_NetInfo.h"

namespace nelvo {
namespace {

TEST(RouteTableTest, ReadsUpRoutesOfKnownInterfacesInTableOrder) {
    const std::string text =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
        "wlan0\t00000000\t0101A8C0\t0002\t0\t0\t600\t00000000\t0\t0\t0\n"  // not up
        "gone0\t00000000\t0101A8C0\t0003\t0\t0\t5\t00000000\t0\t0\t0\n"    // no such interface
        "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t4294967295\t00000000\t0\t0\t0\n"
        "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t-1\t00000000\t0\t0\t0\n"
        "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t4294967296\t00000000\t0\t0\t0\n"
        "wlan0\tXYZ\t0101A8C0\t0003\t0\t0\t1\t00000000\t0\t0\t0\n"
        "truncated\t0000\n"
        "\n";
    const auto rows = platform::ParseRouteTable(text, [](const std::string& name) -> std::uint32_t {
        return name == "eth0" ? 2 : name == "wlan0" ? 3 : 0;
    });
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].Destination, 0u);
    EXPECT_EQ(rows[0].InterfaceIndex, 2u);
    EXPECT_EQ(rows[0].Metric, 100u);
    // The kernel writes the address as the number it holds in memory: network byte order.
    std::uint8_t bytes[4];
    std::memcpy(bytes, &rows[1].Destination, 4);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 4),
              (std::vector<std::uint8_t>{192, 168, 0, 0}));
    EXPECT_EQ(rows[2].InterfaceIndex, 3u);
    EXPECT_EQ(rows[2].Metric, 4294967295u);
}

TEST(NetInterfacesTest, ListsTheLoopbackWithItsAddress) {
    const auto interfaces = platform::ReadNetInterfaces();
    ASSERT_TRUE(interfaces.has_value());
    bool loopbackFound = false;
    for (const auto& item : *interfaces) {
        EXPECT_FALSE(item.Name.empty());
        EXPECT_EQ(item.Name.find(':'), std::string::npos) << "a label is not an interface";
        if (!item.Loopback) continue;
        for (const auto& address : item.IPv4Addresses)
            if (address == "127.0.0.1") loopbackFound = true;
    }
#ifdef _WIN32
    EXPECT_FALSE(loopbackFound) << "Windows lists no loopback adapter";
#else
    EXPECT_TRUE(loopbackFound);
#endif
}

TEST(PermanentAddressTest, NothingForDevicesWithoutOneOrWithoutName) {
    for (const char* name :
         {"lo", "", "nelvo-absent0", "a-name-longer-than-allowed-for-interfaces"})
        EXPECT_FALSE(platform::ReadPermanentAddress(name).has_value()) << name;
}

// The loopback interface is made by the kernel, not backed by a device; a name that is no
// interface, or that would lead out of the interface folder, tells nothing.
TEST(HardwareInterfaceTest, SoftwareInterfacesAndNamesThatAreNone) {
#ifndef _WIN32
    // Windows does not tell software adapters from devices: there every answer is none.
    EXPECT_EQ(platform::IsHardwareInterface("lo"), false);
#endif
    for (const char* name : {"", "nelvo-none0", ".", "..", "../lo", "lo/device"})
        EXPECT_EQ(platform::IsHardwareInterface(name), std::nullopt) << name;
}

TEST(SystemAdapterListTest, NoLoopbackAddressAndWellFormedMacs) {
    std::vector<std::string> list;
    std::vector<std::string> log;
    GetAdaptersInfoList(list, 0, "=", &log);
    EXPECT_TRUE(log.empty());
    const std::regex line(R"(\d{1,3}(\.\d{1,3}){3}=(([0-9A-F]{2}-)*[0-9A-F]{2})?)");
    for (const auto& entry : list) {
        EXPECT_TRUE(std::regex_match(entry, line)) << entry;
        EXPECT_NE(entry.rfind("127.", 0), 0u) << entry;
    }
    EXPECT_EQ(AdapterListValue(list, "127.0.0.1"), "");
}

}  // namespace
}  // namespace nelvo
