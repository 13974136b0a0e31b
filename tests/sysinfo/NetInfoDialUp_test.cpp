// The dial-up step: from the adapter to its connection, from the connection's modem to the
// network device installed at the same place, and from there to a MAC.
#include <gtest/gtest.h>

#include <functional>

#include "RecordedNetInfo.h"
#include "sysinfo/U_NetInfo.h"

namespace nelvo {
namespace {

using test::Adapter;
using test::MacA;
using test::MacP;
using test::Normalised;
using test::TextA;
using test::TextP;
using test::TRecordedNetInfo;

// Something the check accepts as code, and something it must not.
void DialUpProcedureStandIn() {}
// A data object: ProcedureThatIsNotCodeIsNotCalled passes its address as the dial-up procedure.
// There it must fail the check for executable code, so it is never called.
const int NotCode = 0;

// The GUID of the "Bank link" record. GuidTextIsBracedUpperCase shows that GuidToText turns it
// into ConnectionGuidText, which is the dial-up adapter's name, so adapter and record match by
// GUID.
const TGuid ConnectionGuid{.Data1 = 0x1234ABCD,
                           .Data2 = 0x00EF,
                           .Data3 = 0x4A5B,
                           .Data4 = {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xFE}};
// Compared byte for byte with the adapter's name, so the lower-case spelling in
// GuidTextComparesExactly matches nothing.
constexpr char ConnectionGuidText[] = "{1234ABCD-00EF-4A5B-8001-0203040506FE}";
// A device class other than ModemClassGuid; the cases move the modem into it to show which classes
// the modem search walks.
constexpr char OtherClass[] = "{4D36E978-E325-11CE-BFC1-08002BE10318}";

// A dial-up adapter without hardware address whose connection runs over a USB modem; the LAN
// device installed at the modem's place is listed as adapter "{NET-CFG}" with MAC A.
TRecordedNetInfo DialUpMachine() {
    TRecordedNetInfo source;
    // A function address, so the executable check passes and the recorded enumeration is used;
    // NoDialUpLibrary sets it to null.
    source.dialUpProcedure = reinterpret_cast<const void*>(&DialUpProcedureStandIn);
    // Index 9 and no MAC, so this adapter's MAC can come only from the dial-up step. Its
    // Description equals the second record's EntryName, which is the match used when the GUIDs
    // differ.
    TAdapterRecord dialUp = Adapter(ConnectionGuidText, 9, {"100.64.0.7"});
    dialUp.Description = "Bank link";
    source.adapters = {dialUp, Adapter("{NET-CFG}", 2, {"10.0.0.5"}, MacA)};
    // DialUpRecordSize(6, 1) gives the record layout with the GUID and device fields. The first
    // record's GUID is empty, so only the second matches. The cases that shrink RecordSize drop
    // those fields.
    source.dialUp = TDialUpTable{.RecordSize = DialUpRecordSize(6, 1),
                                 .Count = 2,
                                 .Records = {{.EntryName = "Office VPN",
                                              .DeviceType = "vpn",
                                              .DeviceName = "WAN Miniport",
                                              .EntryGuid = {}},
                                             {.EntryName = "Bank link",
                                              .DeviceType = "modem",
                                              .DeviceName = "USB Modem 1",
                                              .EntryGuid = ConnectionGuid}}};
    // Only the second modem has the record's DeviceName as its FriendlyName. Its place,
    // LocationInformation or else LocationPaths, is then looked up among the network devices.
    source.devices[ModemClassGuid] = {
        {.FriendlyName = "Other Modem", .LocationInformation = "Port_#0009"},
        {.FriendlyName = "USB Modem 1",
         .DeviceDesc = "USB Modem",
         .LocationInformation = "Port_#0002.Hub_#0001",
         .LocationPaths = std::string("PCIROOT(0)#PCI(1400)\0USB(2)\0", 28)}};
    // The device at the modem's place names adapter "{NET-CFG}" by NetCfgInstanceId, whose MAC A
    // becomes the dial-up MAC; the Wi-Fi device sits elsewhere.
    source.devices[NetClassGuid] = {
        {.FriendlyName = "Wi-Fi", .LocationInformation = "PCI bus 3"},
        {.FriendlyName = "LAN on USB",
         .DeviceDesc = "USB Ethernet",
         .LocationInformation = "Port_#0002.Hub_#0001",
         .LocationPaths = std::string("PCIROOT(0)#PCI(1400)\0USB(2)\0", 28),
         .NetCfgInstanceId = "{NET-CFG}"}};
    return source;
}

// Builds the list in mode 0 with "=" and returns the text after the dial-up address, or "" when
// the step found no MAC.
std::string DialUpMac(TRecordedNetInfo& source, std::vector<std::string>* log = nullptr) {
    std::vector<std::string> list;
    GetAdaptersInfoList(source, list, 0, "=", log);
    return AdapterListValue(list, "100.64.0.7");
}

// One variation of DialUpMachine: change edits the recorded machine, and expected is the MAC text
// the dial-up address must get.
struct DialUpCase {
    const char* name;
    std::function<void(TRecordedNetInfo&)> change;
    const char* expected;
};

// Lets gtest print a failing case by its name.
void PrintTo(const DialUpCase& c, std::ostream* out) {
    *out << c.name;
}

class DialUpStepTest : public testing::TestWithParam<DialUpCase> {};

TEST_P(DialUpStepTest, FindsTheMacOfTheDeviceBesideTheModem) {
    TRecordedNetInfo source = DialUpMachine();
    GetParam().change(source);
    std::vector<std::string> log;
    EXPECT_EQ(DialUpMac(source, &log), GetParam().expected);
    // A step that finds no device is an ordinary outcome, so every case must also leave the log
    // empty.
    EXPECT_TRUE(log.empty());
}

// Once the device is found, the cases show this order of sources: an adapter named like the device
// (ignoring case) gives MAC P, then the permanent-address query of its DeviceDesc, then the
// adapter named by NetCfgInstanceId. Each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, DialUpStepTest,
    testing::Values(
        DialUpCase{.name = "MatchedByEntryGuid",
                   .change = [](TRecordedNetInfo& s) { s.adapters->at(0).Description = "x"; },
                   .expected = TextA},
        DialUpCase{.name = "MatchedByEntryNameWhenTheGuidDiffers",
                   .change = [](TRecordedNetInfo& s) { s.dialUp->Records[1].EntryGuid.Data1 = 1; },
                   .expected = TextA},
        DialUpCase{.name = "GuidTextComparesExactly",
                   .change =
                       [](TRecordedNetInfo& s) {
                           // The same GUID in lower case. The Description is changed too, so the
                           // name match is off, and the empty result rests on the exact-case
                           // comparison alone.
                           s.adapters->at(0).AdapterName = "{1234abcd-00ef-4a5b-8001-0203040506fe}";
                           s.adapters->at(0).Description = "x";
                       },
                   .expected = ""},
        DialUpCase{.name = "RecordsWithoutGuidFieldMatchByName",
                   .change = [](TRecordedNetInfo& s) { s.dialUp->RecordSize = 816; },
                   .expected = TextA},
        DialUpCase{.name = "RecordsWithoutGuidFieldNeverMatchByGuid",
                   .change =
                       [](TRecordedNetInfo& s) {
                           // A record size from the versions without a GUID field; with the
                           // Description changed as well, the GUID that would match is never read.
                           s.dialUp->RecordSize = 1340;
                           s.adapters->at(0).Description = "x";
                       },
                   .expected = ""},
        DialUpCase{.name = "RecordsWithoutDeviceFieldsNameNoDevice",
                   .change = [](TRecordedNetInfo& s) { s.dialUp->RecordSize = 524; },
                   .expected = ""},
        DialUpCase{.name = "AMatchWithoutDeviceNameEndsTheSearch",
                   .change =
                       [](TRecordedNetInfo& s) {
                           // The matching record loses its DeviceName, and a copy with the name
                           // restored is appended. The result is empty, so the first match ends
                           // the search. Count rises to 3 so the copy lies within the stated
                           // count.
                           s.dialUp->Records[1].DeviceName.clear();
                           s.dialUp->Records.push_back(s.dialUp->Records[1]);
                           s.dialUp->Records.back().DeviceName = "USB Modem 1";
                           s.dialUp->Count = 3;
                       },
                   .expected = ""},
        DialUpCase{.name = "ModemFoundByDriverDescriptionInAnyClassWhenNotOfTypeModem",
                   .change =
                       [](TRecordedNetInfo& s) {
                           // A type other than "modem" makes the search walk every class in
                           // s.classes. The modem now lies only in OtherClass and is named only by
                           // DriverDesc, so the match proves both the wider walk and the
                           // driver-description look-up.
                           s.dialUp->Records[1].DeviceType = "isdn";
                           s.devices[OtherClass] = s.devices[ModemClassGuid];
                           s.devices[OtherClass][1].FriendlyName = "";
                           s.devices[OtherClass][1].DeviceDesc = "";
                           s.devices[OtherClass][1].DriverDesc = "USB Modem 1";
                           s.devices.erase(ModemClassGuid);
                           s.classes = {ModemClassGuid, OtherClass};
                       },
                   .expected = TextA},
        DialUpCase{.name = "TypeModemSearchesOnlyTheModemClass",
                   .change =
                       [](TRecordedNetInfo& s) {
                           // The type stays "modem" and the modem moves out of the modem class;
                           // the empty result shows that no other class is searched.
                           s.devices[OtherClass] = s.devices[ModemClassGuid];
                           s.devices.erase(ModemClassGuid);
                           s.classes = {OtherClass};
                       },
                   .expected = ""},
        DialUpCase{.name = "LocationPathsWhenLocationInformationIsEmpty",
                   .change =
                       [](TRecordedNetInfo& s) {
                           // With both LocationInformation fields empty, the places are compared
                           // through LocationPaths, which still agree.
                           s.devices[ModemClassGuid][1].LocationInformation.clear();
                           s.devices[NetClassGuid][1].LocationInformation.clear();
                       },
                   .expected = TextA},
        DialUpCase{.name = "LocationPathsCompareEveryByte",
                   .change =
                       [](TRecordedNetInfo& s) {
                           s.devices[ModemClassGuid][1].LocationInformation.clear();
                           s.devices[NetClassGuid][1].LocationInformation.clear();
                           // The paths differ only in the digit of the USB port, after the first
                           // NUL, so the comparison must cover all 28 bytes.
                           s.devices[NetClassGuid][1].LocationPaths =
                               std::string("PCIROOT(0)#PCI(1400)\0USB(3)\0", 28);
                       },
                   .expected = ""},
        DialUpCase{.name = "AnAdapterNamedLikeTheDeviceComesFirst",
                   .change =
                       [](TRecordedNetInfo& s) {
                           // The new adapter's name differs from the device's FriendlyName only in
                           // case, yet its MAC P wins over the device's own adapter.
                           s.adapters->push_back(Adapter("lan on usb", 4, {}, MacP));
                       },
                   .expected = TextP},
        DialUpCase{.name = "ThenTheDeviceQueryOfItsName",
                   .change = [](TRecordedNetInfo& s) { s.permanent["USB Ethernet"] = MacP; },
                   .expected = TextP},
        DialUpCase{.name = "NoDeviceAtTheModemsPlace",
                   .change =
                       [](TRecordedNetInfo& s) {
                           // Both place fields are moved away, so no network device shares the
                           // modem's place.
                           s.devices[NetClassGuid][1].LocationInformation = "elsewhere";
                           s.devices[NetClassGuid][1].LocationPaths = "elsewhere";
                       },
                   .expected = ""},
        DialUpCase{.name = "NoDialUpLibrary",
                   .change = [](TRecordedNetInfo& s) { s.dialUpProcedure = nullptr; },
                   .expected = ""},
        DialUpCase{.name = "FailedEnumeration",
                   .change = [](TRecordedNetInfo& s) { s.dialUp.reset(); },
                   .expected = ""}),
    [](const testing::TestParamInfo<DialUpCase>& info) { return info.param.name; });

TEST(DialUpDiagnosticsTest, ProcedureThatIsNotCodeIsNotCalled) {
    TRecordedNetInfo source = DialUpMachine();
    source.dialUpProcedure = &NotCode;
    std::vector<std::string> log;
    // The step logs the address, the adapter's name and its description, and gives no MAC; after
    // Normalised the address shows as <p>.
    EXPECT_EQ(DialUpMac(source, &log), "");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(Normalised(log[0]),
              std::string("Address <p> is not ok to exec RasEnumConnectionsW in "
                          "FindDeviceFromRas \"") +
                  ConnectionGuidText + "\" \"Bank link\"");
}

TEST(DialUpDiagnosticsTest, FewerRecordsThanTheCountAreNotReadPastTheEnd) {
    TRecordedNetInfo source = DialUpMachine();
    // Two records are stated and one is given. Reading record 1 at the 1384-byte size fails the
    // readability check, so the walk stops without a MAC. The log gives the index and the stated
    // count.
    source.dialUp->Records.pop_back();  // the matching record is the one missing
    std::vector<std::string> log;
    EXPECT_EQ(DialUpMac(source, &log), "");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(Normalised(log[0]), std::string("Address <p> is not ok to read 1384 in "
                                              "FindDeviceFromRas \"") +
                                      ConnectionGuidText +
                                      "\" \"Bank link\" i=1 ConnectionsCount=2");
}

TEST(DialUpTest, RecordSizeFollowsTheSystemVersion) {
    struct SizeCase {
        int major;
        int minor;
        std::uint32_t size;
    } cases[] = {
        {.major = 3, .minor = 51, .size = 524},  {.major = 4, .minor = 0, .size = 816},
        {.major = 4, .minor = 10, .size = 1340}, {.major = 5, .minor = 0, .size = 1356},
        {.major = 5, .minor = 1, .size = 1368},  {.major = 6, .minor = 0, .size = 1384},
        {.major = 10, .minor = 0, .size = 1384},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DialUpRecordSize(c.major, c.minor), c.size) << c.major << "." << c.minor;
}

TEST(DialUpTest, GuidTextIsBracedUpperCase) {
    // GuidToText writes the fields in braces as upper-case hex. A known class GUID must give
    // exactly the ModemClassGuid text the dial-up cases look up.
    const TGuid modemClass{.Data1 = 0x4D36E96D,
                           .Data2 = 0xE325,
                           .Data3 = 0x11CE,
                           .Data4 = {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
    EXPECT_EQ(GuidToText(modemClass), ModemClassGuid);
    EXPECT_EQ(GuidToText(ConnectionGuid), ConnectionGuidText);
}

}  // namespace
}  // namespace nelvo
