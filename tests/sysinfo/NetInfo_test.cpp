/*
 * Tests how the address-to-MAC list is built over a recorded machine (TRecordedNetInfo). Each
 * adapter's addresses are paired with a MAC found through a fixed order of fallbacks. The tests
 * also cover the list modes, when the routing table is read, the lines logged when a record cannot
 * be read as it states, and the look-up of one value by address. Most tests go through
 * GetAdaptersInfoList. Where each route fallback must be called alone, a TAdapterScan is built
 * over a given adapter list, and its methods are driven one by one.
 */
#include <gtest/gtest.h>

#include "RecordedNetInfo.h"
#include "sysinfo/U_NetInfo.h"
#include "tools/QxSysTools.h"

namespace nelvo {
namespace {

using test::Adapter;
using test::DefaultRoute;
using test::MacA;
using test::MacB;
using test::MacP;
using test::Normalised;
using test::SomeNetwork;
using test::TextA;
using test::TextB;
using test::TextP;
using test::TRecordedNetInfo;

// Builds the list the way the system-information code does, by default in mode 0 with "=" between
// address and MAC; the log is collected only when a vector is passed.
std::vector<std::string> BuildList(TRecordedNetInfo& source, int mode = 0,
                                   const std::string& separator = "=",
                                   std::vector<std::string>* log = nullptr) {
    // Seeded with a line no expectation contains, so every expected list also shows that
    // GetAdaptersInfoList replaces the list's contents rather than appending to them.
    std::vector<std::string> list = {"left over"};
    GetAdaptersInfoList(source, list, mode, separator, log);
    return list;
}

// Each byte becomes two upper-case hex digits and the pairs are joined by dashes; eight bytes work
// like six, and a length of 0 gives empty text.
TEST(MacTextTest, UpperCaseHexPairsJoinedByDashes) {
    EXPECT_EQ(MacToText(MacP.data(), MacP.size()), TextP);
    const std::uint8_t eight[] = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(MacToText(eight, 8), "DE-AD-BE-EF-01-02-03-04");
    EXPECT_EQ(MacToText(eight, 0), "");
}

// Which MAC each adapter gets, through the five steps in their order.
struct FallbackCase {
    // Also names the generated test through the instantiation's name function, so it must be valid
    // and unique as a test name.
    const char* name = "";
    std::vector<TAdapterRecord> adapters{};
    // Unset means no routing table at all, and SetRoutes is then never called; an empty vector is
    // a table with no rows. Both leave a route-dependent MAC empty, as the last two cases show.
    std::optional<std::vector<TRouteRow>> routes{};
    // The permanent address the device query answers for each adapter name; an adapter absent here
    // gets no answer, so its configured MAC is used.
    std::map<std::string, std::vector<std::uint8_t>> permanent{};
    // Adapters missing from this map are of unknown kind; the shown cases pair a tunnel with a
    // true entry before an unknown one and never with a false one.
    std::map<std::string, bool> hardware{};  // adapters the system can tell about
    // The whole list in mode 0 with "=", one line per address in adapter order.
    std::vector<std::string> expected{};
};

void PrintTo(const FallbackCase& c, std::ostream* out) {
    *out << c.name;
}

class MacFallbackTest : public testing::TestWithParam<FallbackCase> {};

TEST_P(MacFallbackTest, FindsTheMacOfEachAddress) {
    const FallbackCase& c = GetParam();
    TRecordedNetInfo source;
    source.adapters = c.adapters;
    // Only cases with routes get a table, so NoRoutingTableLeavesTheMacEmpty runs with none at
    // all.
    if (c.routes) source.SetRoutes(*c.routes);
    source.permanent = c.permanent;
    source.hardware = c.hardware;
    std::vector<std::string> log;
    EXPECT_EQ(BuildList(source, 0, "=", &log), c.expected);
    // A fallback that finds nothing is an ordinary outcome, so every case must also leave the log
    // empty.
    EXPECT_TRUE(log.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, MacFallbackTest,
    testing::Values(
        FallbackCase{.name = "PermanentAddressWinsOverTheConfiguredOne",
                     .adapters = {Adapter("eth0", 2, {"10.0.0.5"}, MacA)},
                     .permanent = {{"eth0", MacP}},
                     .expected = {std::string("10.0.0.5=") + TextP}},
        FallbackCase{.name = "ConfiguredAddressWhenTheDriverDoesNotAnswer",
                     .adapters = {Adapter("eth0", 2, {"10.0.0.5"}, MacA)},
                     .expected = {std::string("10.0.0.5=") + TextA}},
        FallbackCase{
            .name = "TwoAddressesOfOneAdapterShareItsMac",
            .adapters = {Adapter("eth0", 2, {"10.0.0.5", "10.0.0.6"}, MacA)},
            .expected = {std::string("10.0.0.5=") + TextA, std::string("10.0.0.6=") + TextA}},
        FallbackCase{.name = "AnAdapterWithoutAddressHasALineForZeros",
                     .adapters = {Adapter("wlan0", 3, {"0.0.0.0"}, MacB)},
                     .expected = {std::string("0.0.0.0=") + TextB}},
        FallbackCase{
            .name = "VirtualAdapterTakesTheMacOfAnotherOnARouteOfTheSameMetric",
            .adapters = {Adapter("tun0", 7, {"10.8.0.2"}), Adapter("eth0", 2, {"10.0.0.5"}, MacA),
                         Adapter("wlan0", 3, {"192.168.0.9"}, MacB)},
            .routes = {{{SomeNetwork, 7, 50}, {DefaultRoute, 3, 10}, {SomeNetwork, 2, 50}}},
            .expected = {std::string("10.8.0.2=") + TextA, std::string("10.0.0.5=") + TextA,
                         std::string("192.168.0.9=") + TextB}},
        FallbackCase{
            .name = "TheMetricPartnerWithoutAddressIsAskedThroughItsDevice",
            .adapters = {Adapter("tun0", 7, {"10.8.0.2"}), Adapter("veth1", 4, {"10.1.0.1"})},
            .routes = {{{SomeNetwork, 7, 50}, {SomeNetwork, 4, 50}}},
            .permanent = {{"veth1", MacP}},
            .expected = {std::string("10.8.0.2=") + TextP, std::string("10.1.0.1=") + TextP}},
        // Linux: subnet routes have metric 0, a container bridge's among them.
        FallbackCase{
            .name = "ATunnelPrefersTheHardwareAdapterOfItsMetricToABridgeListedFirst",
            .adapters = {Adapter("tun0", 7, {"10.8.0.2"}),
                         Adapter("docker0", 5, {"172.17.0.1"}, MacB),
                         Adapter("eth0", 2, {"10.0.0.5"}, MacA)},
            .routes = {{{SomeNetwork, 5, 0},
                        {SomeNetwork, 7, 0},
                        {SomeNetwork, 2, 0},
                        {DefaultRoute, 2, 0}}},
            .hardware = {{"tun0", false}, {"docker0", false}, {"eth0", true}},
            .expected = {std::string("10.8.0.2=") + TextA, std::string("172.17.0.1=") + TextB,
                         std::string("10.0.0.5=") + TextA}},
        FallbackCase{
            .name = "ABridgeNeverLendsItsMacTheDefaultRouteDecides",
            .adapters = {Adapter("tun0", 7, {"10.8.0.2"}),
                         Adapter("virbr0", 5, {"192.168.122.1"}, MacB),
                         Adapter("eth0", 2, {"10.0.0.5"}, MacA)},
            .routes = {{{SomeNetwork, 5, 0},
                        {SomeNetwork, 7, 0},
                        {SomeNetwork, 2, 100},
                        {DefaultRoute, 2, 100}}},
            .hardware = {{"tun0", false}, {"virbr0", false}, {"eth0", true}},
            .expected = {std::string("10.8.0.2=") + TextA, std::string("192.168.122.1=") + TextB,
                         std::string("10.0.0.5=") + TextA}},
        FallbackCase{
            .name = "AnAdapterOfUnknownKindPairsOnlyAfterTheHardwareOnes",
            .adapters = {Adapter("tun0", 7, {"10.8.0.2"}), Adapter("nic9", 4, {"10.1.0.1"}, MacB),
                         Adapter("eth0", 2, {"10.0.0.5"}, MacA)},
            .routes = {{{SomeNetwork, 4, 0}, {SomeNetwork, 7, 0}, {SomeNetwork, 2, 0}}},
            .hardware = {{"eth0", true}},
            .expected = {std::string("10.8.0.2=") + TextA, std::string("10.1.0.1=") + TextB,
                         std::string("10.0.0.5=") + TextA}},
        FallbackCase{
            .name = "WithoutAMetricPartnerTheDefaultRouteWithTheLowestMetric",
            .adapters = {Adapter("tun0", 7, {"10.8.0.2"}), Adapter("eth0", 2, {"10.0.0.5"}, MacA),
                         Adapter("wlan0", 3, {"192.168.0.9"}, MacB)},
            .routes = {{{SomeNetwork, 7, 50}, {DefaultRoute, 2, 600}, {DefaultRoute, 3, 100}}},
            .expected = {std::string("10.8.0.2=") + TextB, std::string("10.0.0.5=") + TextA,
                         std::string("192.168.0.9=") + TextB}},
        // 0xFFFFFFFF is the highest metric, not -1; of two equal metrics the first row wins.
        FallbackCase{
            .name = "DefaultMetricsCompareUnsignedAndTheFirstWinsATie",
            .adapters = {Adapter("tun0", 7, {"10.8.0.2"}), Adapter("eth0", 2, {"10.0.0.5"}, MacA),
                         Adapter("wlan0", 3, {"192.168.0.9"}, MacB)},
            .routes =
                {{{DefaultRoute, 2, 0xFFFFFFFFu}, {DefaultRoute, 3, 20}, {DefaultRoute, 2, 20}}},
            .expected = {std::string("10.8.0.2=") + TextB, std::string("10.0.0.5=") + TextA,
                         std::string("192.168.0.9=") + TextB}},
        FallbackCase{.name = "TheDefaultAdapterWithoutAddressIsAskedThroughItsDevice",
                     .adapters = {Adapter("tun0", 7, {"10.8.0.2"}), Adapter("ppp0", 8, {})},
                     .routes = {{{DefaultRoute, 8, 5}}},
                     .permanent = {{"ppp0", MacP}},
                     .expected = {std::string("10.8.0.2=") + TextP}},
        FallbackCase{
            .name = "NoRoutingTableLeavesTheMacEmpty",
            .adapters = {Adapter("tun0", 7, {"10.8.0.2"}), Adapter("eth0", 2, {"10.0.0.5"}, MacA)},
            .expected = {"10.8.0.2=", std::string("10.0.0.5=") + TextA}},
        FallbackCase{
            .name = "AnEmptyRoutingTableLeavesTheMacEmpty",
            .adapters = {Adapter("tun0", 7, {"10.8.0.2"}), Adapter("eth0", 2, {"10.0.0.5"}, MacA)},
            .routes = std::vector<TRouteRow>{},
            .expected = {"10.8.0.2=", std::string("10.0.0.5=") + TextA}}),
    [](const testing::TestParamInfo<FallbackCase>& info) { return info.param.name; });

// Mode 0 joins each address and its MAC with the given separator, and mode 1 lists the addresses
// alone. Mode 2 gives one MAC per adapter, not per address, so eth0's two addresses give one line.
// Mode 7 answers as mode 2 does. tun0 has no MAC and the source has no routes, so its entries are
// empty.
TEST(AdaptersInfoListTest, ModesGiveAddressesWithMacsAddressesOrOneMacPerAdapter) {
    TRecordedNetInfo source;
    source.adapters = {Adapter("eth0", 2, {"10.0.0.5", "10.0.0.6"}, MacA),
                       Adapter("tun0", 7, {"10.8.0.2"})};
    struct ModeCase {
        int mode;
        std::string separator;
        std::vector<std::string> expected;
    } cases[] = {
        {.mode = 0,
         .separator = "=",
         .expected = {std::string("10.0.0.5=") + TextA, std::string("10.0.0.6=") + TextA,
                      "10.8.0.2="}},
        {.mode = 0,
         .separator = " -> ",
         .expected = {std::string("10.0.0.5 -> ") + TextA, std::string("10.0.0.6 -> ") + TextA,
                      "10.8.0.2 -> "}},
        {.mode = 1, .separator = "=", .expected = {"10.0.0.5", "10.0.0.6", "10.8.0.2"}},
        {.mode = 2, .separator = "=", .expected = {TextA, ""}},
        {.mode = 7, .separator = "=", .expected = {TextA, ""}},
    };
    for (const auto& c : cases) {
        // Marks any failure with the mode of the case that produced it, since several cases share
        // one loop.
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(BuildList(source, c.mode, c.separator), c.expected);
    }
}

TEST(AdaptersInfoListTest, AFailedAdapterListGivesAnEmptyList) {
    TRecordedNetInfo source;
    // No adapter list at all, as when the system query fails; the result is empty, and the seeded
    // line is gone as well.
    source.adapters.reset();
    EXPECT_TRUE(BuildList(source).empty());
}

// First build: eth0 has its own MAC, so the table is never read. Second build: tun0 and tun1 both
// need routes, yet the table is read once (count 1). Neither has a row, so each gets metric 0 and
// no partner, and both take eth0's MAC A through the lowest default route. The third build reads
// again (count 2), so no table is kept between builds.
TEST(AdaptersInfoListTest, RoutingTableIsReadOnceOnFirstNeedAndAfreshPerBuild) {
    TRecordedNetInfo source;
    source.adapters = {Adapter("eth0", 2, {"10.0.0.5"}, MacA)};
    source.SetRoutes({{DefaultRoute, 2, 10}});
    BuildList(source);
    EXPECT_EQ(source.routeReads, 0) << "every adapter had its MAC before the routes were needed";

    source.adapters = {Adapter("tun0", 7, {"10.8.0.2"}), Adapter("tun1", 8, {"10.9.0.2"}),
                       Adapter("eth0", 2, {"10.0.0.5"}, MacA)};
    EXPECT_EQ(BuildList(source), (std::vector<std::string>{std::string("10.8.0.2=") + TextA,
                                                           std::string("10.9.0.2=") + TextA,
                                                           std::string("10.0.0.5=") + TextA}));
    EXPECT_EQ(source.routeReads, 1);
    BuildList(source);
    EXPECT_EQ(source.routeReads, 2);
}

TEST(AdaptersInfoListTest, AnAdapterNameIsAskedAtTheDeviceButAnEmptyOneNever) {
    TRecordedNetInfo source;
    source.adapters = {Adapter("", 5, {"10.0.0.7"}, MacA), Adapter("eth0", 2, {"10.0.0.5"}, MacB)};
    BuildList(source);
    // Both adapters already carry a configured MAC, yet eth0 is still queried, so the device query
    // runs before the configured address is used. The adapter with an empty name is never queried.
    EXPECT_EQ(source.deviceQueries, std::vector<std::string>{"eth0"});
}

// --- records the list cannot read as stated ------------------------------------------------------

TEST(AdaptersInfoListDiagnosticsTest, AnUnreadableAdapterRecordEndsTheWalk) {
    TRecordedNetInfo source;
    TAdapterRecord broken = Adapter("eth1", 3, {"10.0.1.5"}, MacB);
    // An address length above MaxAdapterAddressLength makes the record unreadable as stated.
    broken.AddressLength = MaxAdapterAddressLength + 1;
    source.adapters = {Adapter("eth0", 2, {"10.0.0.5"}, MacA), broken,
                       Adapter("eth2", 4, {"10.0.2.5"}, MacA)};
    std::vector<std::string> log;
    // The walk stops at the broken record at position 1, so eth2 behind it is lost too and only
    // eth0's line remains.
    EXPECT_EQ(BuildList(source, 0, "=", &log),
              std::vector<std::string>{std::string("10.0.0.5=") + TextA});
    EXPECT_EQ(Normalised(log),
              std::vector<std::string>{"Address <p> is not ok to read IP_ADAPTER_INFO 1 in "
                                       "GetAdaptersInfoList"});
    // Without a log list the walk ends the same way, silently.
    EXPECT_EQ(BuildList(source, 2), std::vector<std::string>{TextA});
}

TEST(AdaptersInfoListDiagnosticsTest, AnUnreadableAddressElementMovesOnToTheNextAdapter) {
    TRecordedNetInfo source;
    source.adapters = {
        Adapter("eth0", 2, {"255.255.255.255", "10.0.0.1000000000", "10.0.0.7"}, MacA),
        Adapter("eth1", 3, {"10.0.1.5"}, MacB)};
    std::vector<std::string> log;
    EXPECT_EQ(BuildList(source, 0, "=", &log),
              (std::vector<std::string>{std::string("255.255.255.255=") + TextA,
                                        std::string("10.0.1.5=") + TextB}));
    EXPECT_EQ(Normalised(log),
              std::vector<std::string>{"Address <p> is not ok to read IP_ADDR_STRING in "
                                       "GetAdaptersInfoList AdapterIndex=0 IpAddrIndex=1"});
}

TEST(AdaptersInfoListDiagnosticsTest, ARoutingTableShorterThanItStatesIsNotUsed) {
    TRecordedNetInfo source;
    source.adapters = {Adapter("tun0", 7, {"10.8.0.2"}), Adapter("eth0", 2, {"10.0.0.5"}, MacA)};
    // NumEntries states three rows while only one is given, so the size check covers more than the
    // table holds.
    source.routes = TRouteTable{.NumEntries = 3, .Rows = {{DefaultRoute, 2, 10}}};
    std::vector<std::string> log;
    // tun0 stays empty because every route step fails, while eth0 keeps its own MAC. Each failing
    // step logs once: tun0's metric look-up, the partner search (with metric 0, since the metric
    // look-up failed) and the default-route search.
    EXPECT_EQ(BuildList(source, 0, "=", &log),
              (std::vector<std::string>{"10.8.0.2=", std::string("10.0.0.5=") + TextA}));
    // 4 bytes of row count and 3 rows of 12 bytes.
    EXPECT_EQ(Normalised(log), (std::vector<std::string>{
                                   "Address <p> is not ok to read 40 in GetMetricFormIndex 7",
                                   "Address <p> is not ok to read 40 in GetMacFromMetric <p> 0",
                                   "Address <p> is not ok to read 40 in GetMacFromDefaultMetric"}));
}

TEST(AdaptersInfoListDiagnosticsTest, RouteFallbacksStopAtAnUnreadableAdapterRecord) {
    TRecordedNetInfo source;
    TAdapterRecord broken = Adapter("eth1", 3, {"10.0.1.5"}, MacB);
    // An address length of 200 makes this record unreadable wherever a route step walks over it.
    broken.AddressLength = 200;
    source.SetRoutes({{SomeNetwork, 7, 50}, {SomeNetwork, 2, 50}, {DefaultRoute, 2, 1}});
    std::vector<std::string> log;
    // The scan is built over an adapter list given directly, so each fallback can be called alone
    // against the same records.
    TAdapterScan scan(
        source, {Adapter("tun0", 7, {"10.8.0.2"}), broken, Adapter("eth0", 2, {"10.0.0.5"}, MacA)},
        &log);
    const TAdapterRecord& tun = scan.Adapters()[0];
    const TAdapterRecord& bad = scan.Adapters()[1];

    // Two rows have metric 50 (FrIdx 0 and 1). Each starts its own walk over the adapters, and
    // each walk stops at the broken record at position 1. eth0, the partner behind it, is never
    // reached.
    EXPECT_EQ(scan.GetMacFromMetric(tun, 50), "");
    // The default route names index 2, but that walk also stops at position 1 before reaching
    // eth0.
    EXPECT_EQ(scan.GetMacFromDefaultMetric(), "");
    EXPECT_EQ(scan.GetMacFromAdapterInfo(bad), "");
    // This log is compared without Normalised, so the expected lines carry the records' real
    // addresses, as hex digits of pointer width.
    const std::string badAt = IntToHex(reinterpret_cast<std::uintptr_t>(&bad), 2 * sizeof(void*));
    const std::string tunAt = IntToHex(reinterpret_cast<std::uintptr_t>(&tun), 2 * sizeof(void*));
    EXPECT_EQ(log, (std::vector<std::string>{"Address " + badAt +
                                                 " is not ok to read IP_ADAPTER_INFO in "
                                                 "GetMacFromMetric " +
                                                 tunAt + " 50 FrIdx=0 AdapterIndex=1",
                                             "Address " + badAt +
                                                 " is not ok to read IP_ADAPTER_INFO in "
                                                 "GetMacFromMetric " +
                                                 tunAt + " 50 FrIdx=1 AdapterIndex=1",
                                             "Address " + badAt +
                                                 " is not ok to read IP_ADAPTER_INFO in "
                                                 "GetMacFromDefaultMetric AdapterIndex=1",
                                             "Address " + badAt +
                                                 " is not ok to read IP_ADAPTER_INFO in "
                                                 "GetMacFromAdapterInfo"}));
    // The three route-dependent calls share a single read of the table.
    EXPECT_EQ(source.routeReads, 1);
}

TEST(MetricTest, FirstRowOfTheInterfaceInTableOrderElseZero) {
    TRecordedNetInfo source;
    source.SetRoutes({{SomeNetwork, 2, 30}, {DefaultRoute, 7, 5}, {DefaultRoute, 2, 10}});
    TAdapterScan scan(source, {}, nullptr);
    // Index 2 has rows at 30 and 10; the first in table order gives 30.
    EXPECT_EQ(scan.GetMetricFormIndex(2), 30u);
    EXPECT_EQ(scan.GetMetricFormIndex(7), 5u);
    // An index with no row, and any index in a scan without a table, gets metric 0.
    EXPECT_EQ(scan.GetMetricFormIndex(9), 0u);
    TRecordedNetInfo noTable;
    TAdapterScan without(noTable, {}, nullptr);
    EXPECT_EQ(without.GetMetricFormIndex(2), 0u);
}

// The system-information look-up: the value of the first line named by the address.
TEST(AdapterListValueTest, FirstLineNamedByTheAddress) {
    // The address must equal the whole text before "=", and the first such line wins. A shorter or
    // longer address finds nothing, and a line without "=" names nothing. An empty address gets
    // "", although "=D" has an empty name.
    const std::vector<std::string> list = {"10.0.0.5=A", "10.0.0.6=", "10.0.0.5=C", "10.0.0.7",
                                           "=D"};
    struct LookUpCase {
        const char* address;
        const char* expected;
    } cases[] = {
        {.address = "10.0.0.5", .expected = "A"}, {.address = "10.0.0.6", .expected = ""},
        {.address = "10.0.0.7", .expected = ""},  // a line without separator names nothing
        {.address = "10.0.0", .expected = ""},    {.address = "10.0.0.50", .expected = ""},
        {.address = "", .expected = ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AdapterListValue(list, c.address), c.expected) << c.address;
}

}  // namespace
}  // namespace nelvo
