// Writing records: member order, the compact text byte for byte, every kind, the options, the
// writing hook and its reach.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "settings/SettingsTestSupport.h"
#include "support/JsonTestRecords.h"
#include "support/MessageOf.h"

namespace nelvo {
namespace {

using namespace test;

// The empty record shows each member's default form: the nested error record as an object, the
// list as an empty array and the string as empty, with error written ahead of data and keySessID.
TEST(JsonWriterTest, ResultEnvelopeIsWrittenBaseMemberFirstWithEveryMember) {
    TResultSignPreInit result;
    EXPECT_EQ(result.AsJSONString(),
              R"({ "error" : { "code" : 0, "text" : "success" }, "data" : [], "keySessID" : "" })");

    // Only signType is set on the new item, yet its unset data member still appears as an empty
    // string, so an item record writes all of its members.
    result.data->Add().signType = "CMS";
    result.keySessID = "{A}";
    EXPECT_EQ(result.AsJSONString(),
              R"({ "error" : { "code" : 0, "text" : "success" }, )"
              R"("data" : [{ "signType" : "CMS", "data" : "" }], "keySessID" : "{A}" })");
}

// Although TSign is filled through data only, data is written first, ahead of keySessID and
// signType, so the output order does not follow which members were set.
TEST(JsonWriterTest, RedeclaredMemberKeepsTheBasePosition) {
    TSign sign;
    sign.data.Add("line");
    EXPECT_EQ(sign.AsJSONString(), R"({ "data" : ["line"], "keySessID" : "", "signType" : "" })");
}

// The expected texts fix the compact layout: a space after each comma and around each colon,
// spaces inside braces only when the object is non-empty, and no padding inside brackets.
TEST(JsonWriterTest, CompactTextOfTrees) {
    struct Case {
        TJSONData tree;
        std::string text;
    };
    // NaN has no JSON form, and the cases expect both it and infinity to be written as null.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {TJSONData::object(), "{}"},
        {TJSONData::array(), "[]"},
        {TJSONData::parse(R"({"a":[1,2],"b":{},"c":[[]]})"),
         R"({ "a" : [1, 2], "b" : {}, "c" : [[]] })"},
        {TJSONData::parse(R"({"z":1,"a":2})"), R"({ "z" : 1, "a" : 2 })"},  // order kept
        {nullptr, "null"},
        {true, "true"},
        {false, "false"},
        {-42, "-42"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {0.1, "0.1"},
        {1e100, "1e+100"},
        {2.0, "2.0"},  // a whole float stays a float
        {-0.0, "-0.0"},
        {nan, "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    // Streaming c.text after the check names the failing case, because all the cases run under one
    // test.
    for (const Case& c : cases) EXPECT_EQ(JSONToCompactText(c.tree), c.text) << c.text;
}

TEST(JsonWriterTest, StringEscapes) {
    struct Case {
        std::string value;
        std::string text;
    };
    const Case cases[] = {
        {"a/b", R"("a\/b")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"Привет ✓", "\"Привет ✓\""},
        {"\xff\xc3(", "\"\xff\xc3(\""},  // not UTF-8: the bytes pass unchanged
    };
    for (const Case& c : cases) EXPECT_EQ(JSONToCompactText(c.value), c.text) << c.text;
}

// Clean stretches are passed over eight bytes at a time: each byte value, at each place in and
// across those words, must be found and escaped exactly as it is alone.
TEST(JsonWriterTest, EveryByteIsEscapedWhereverItStands) {
    // Each byte's escape comes from writing it alone and stripping the two quotes, so this loop
    // checks that escaping does not depend on where the byte stands, not the escape table itself.
    for (int c = 0; c < 256; ++c) {
        const std::string alone = JSONToCompactText(std::string(1, static_cast<char>(c)));
        const std::string escaped = alone.substr(1, alone.size() - 2);
        // Offsets 0 to 19 in a 21-byte run of 'A' filler put the byte at every place of the first
        // two eight-byte words and into the shorter stretch after them, and never as the last
        // byte.
        for (std::size_t at = 0; at < 20; ++at) {
            std::string value(21, 'A');
            value[at] = static_cast<char>(c);
            const std::string expected =
                "\"" + value.substr(0, at) + escaped + value.substr(at + 1) + "\"";
            // With 256 bytes at 20 offsets there are 5120 checks, so ASSERT stops at the first
            // mismatch instead of flooding the output.
            ASSERT_EQ(JSONToCompactText(value), expected) << "byte " << c << " at " << at;
        }
    }
}

// Every member gets a non-default value, so the default form of each kind shows in the expected
// text. The enumeration and set are written by name, the date-time as a bare number, the object
// member as null and the string list as an array.
TEST(JsonWriterTest, EveryKindHasItsValue) {
    TAllKinds all;
    all.integer = -7;
    all.int64 = 1LL << 40;
    all.qword = std::numeric_limits<std::uint64_t>::max();
    all.flag = true;
    all.letter = 'x';
    all.mode = TMode::mdAuto;
    all.modes = {TMode::mdOff, TMode::mdAuto};
    all.real = 2.5;
    // This date-time is expected in the text as the number 2.5, not as a string, because no option
    // is set.
    all.stamp = TDateTime{1900, 1, 1, 12};
    all.text = "t";
    all.wide = "ü";
    all.any = TVariant::Array({TVariant(1), TVariant("s"), TVariant::Null()});
    all.lines.Add("l1");
    all.items.Add().data = "d";
    EXPECT_EQ(
        all.AsJSONString(),
        R"({ "integer" : -7, "int64" : 1099511627776, "qword" : 18446744073709551615, )"
        R"("flag" : true, "letter" : "x", "mode" : "mdAuto", "modes" : ["mdOff", "mdAuto"], )"
        R"("real" : 2.5, "stamp" : 2.5, "text" : "t", "wide" : "ü", "any" : [1, "s", null], )"
        R"("object" : null, "lines" : ["l1"], "items" : [{ "signType" : "", "data" : "d" }] })");
}

TEST(JsonWriterTest, OptionsChangeTheFormOfEnumerationsSetsDateTimesListsAndNames) {
    using O = TJSONStreamOption;
    struct Case {
        TJSONStreamOptions options;
        std::string format;
        const char* member;
        TJSONData value;
    };
    // Each case writes a fresh record with one option set and compares only the named member of
    // the saved tree, not the whole text.
    const Case cases[] = {
        {.options = {O::jsoEnumeratedAsInteger}, .format = "", .member = "mode", .value = 2},
        {.options = {O::jsoSetEnumeratedAsInteger},
         .format = "",
         .member = "modes",
         .value = TJSONData::parse("[0, 2]")},
        {.options = {O::jsoSetAsString}, .format = "", .member = "modes", .value = "mdOff,mdAuto"},
        {.options = {O::jsoSetAsString, O::jsoSetBrackets},
         .format = "",
         .member = "modes",
         .value = "[mdOff,mdAuto]"},
        {.options = {O::jsoDateTimeAsString},
         .format = "",
         .member = "stamp",
         .value = "1900-01-01T12:00:00"},
        {.options = {O::jsoDateTimeAsString},
         .format = "dd.mm.yyyy",
         .member = "stamp",
         .value = "01.01.1900"},
        {.options = {O::jsoTStringsAsObject},
         .format = "",
         .member = "lines",
         .value = TJSONData::parse(R"({"l1": null})")},
        {.options = {}, .format = "", .member = "lines", .value = "l1\nl2"},
    };
    for (const Case& c : cases) {
        TAllKinds all;
        all.mode = TMode::mdAuto;
        all.modes = {TMode::mdOff, TMode::mdAuto};
        all.stamp = TDateTime{1900, 1, 1, 12};
        all.lines.Add("l1");
        // With jsoTStringsAsObject each line becomes a key with a null value, so only one line is
        // added there. The other cases get two lines, and with no option set the list is joined by
        // a newline into one string.
        if (!c.options.Contains(O::jsoTStringsAsObject)) all.lines.Add("l2");
        // Options and the format sit on the record's own writer and must be set before SaveObject
        // builds the tree.
        all.Writer().Options = c.options;
        all.Writer().DateTimeFormat = c.format;
        const TJSONData json = all.Writer().SaveObject(all);
        EXPECT_EQ(json.value(c.member, TJSONData()), c.value) << c.member << " " << c.format;
    }
    TResultSignPreInit result;
    // Lowered names turn keySessID into keysessid, which is the key checked.
    result.Writer().Options = {O::jsoLowerPropertyNames, O::jsoTStringsAsArray};
    EXPECT_TRUE(result.Writer().SaveObject(result).contains("keysessid"));
}

TEST(JsonWriterTest, EmptyDateTimeIsTheEmptyStringOnlyWhenAsked) {
    using O = TJSONStreamOption;
    // The default date-time is written as the empty string when both jsoDateTimeAsString and
    // jsoCheckEmptyDateTime are set, and as the number 0.0 when no option is set.
    TAllKinds all;
    all.Writer().Options = {O::jsoDateTimeAsString, O::jsoCheckEmptyDateTime};
    EXPECT_EQ(all.Writer().SaveObject(all)["stamp"], "");
    all.Writer().Options = {};
    EXPECT_EQ(all.Writer().SaveObject(all)["stamp"], 0.0);
}

TEST(JsonWriterTest, VariantsOfEveryWritableTypeAndTheOthersRefused) {
    struct Case {
        TVariant value;
        std::string text;
    };
    // A byte-typed variant holding 200 comes out as a plain number. The currency 12345 comes out
    // as 1.2345, which is the stored value scaled down by 10000. Nested variant arrays are written
    // recursively.
    const Case cases[] = {
        {TVariant(), "null"},
        {TVariant::Null(), "null"},
        {TVariant(false), "false"},
        {TVariant::OfType(varByte, std::int64_t{200}), "200"},
        {TVariant(std::uint64_t{1} << 63), "9223372036854775808"},
        {TVariant(0.5), "0.5"},
        {TVariant(TCurrency{12345}), "1.2345"},
        {TVariant("ok"), R"("ok")"},
        {TVariant::Array({}), "[]"},
        {TVariant::Array({TVariant::Array({TVariant(1)}), TVariant(2)}), "[[1], 2]"},
    };
    for (const Case& c : cases) {
        TAllKinds all;
        all.any = c.value;
        EXPECT_EQ(JSONToCompactText(all.Writer().SaveObject(all)["any"]), c.text) << c.text;
    }
    TAllKinds all;
    // A dispatch variant cannot be written, and the exception message carries the refused type as
    // a number.
    all.any = TVariant::OfType(varDispatch);
    EXPECT_EQ(MessageOf<EJSONRTTI>([&] { all.AsJSONString(); }), " : Unsupported variant type : 9");
}

// Both writers refuse deep nesting with EJSONRTTI: variants wrapped JSONMaxDepth + 100 times, and
// a tree wrapped only one level past JSONMaxDepth.
TEST(JsonWriterTest, VariantNestingIsBounded) {
    TVariant deep = TVariant(1);
    for (int i = 0; i < JSONMaxDepth + 100; ++i) deep = TVariant::Array({deep});
    TAllKinds all;
    all.any = deep;
    EXPECT_THROW(all.AsJSONString(), EJSONRTTI);

    TJSONData tree = 1;
    for (int i = 0; i < JSONMaxDepth + 1; ++i) tree = TJSONData::array({std::move(tree)});
    EXPECT_THROW(JSONToCompactText(tree), EJSONRTTI);
}

TEST(JsonWriterTest, ListsAndCollectionsAtTopLevelAreWrappedInAnObject) {
    // A string list or collection saved directly is wrapped in an object under the key Strings or
    // Items respectively.
    TJSONStreamer writer;
    writer.Options = {TJSONStreamOption::jsoTStringsAsArray};
    TjsonStringList list;
    list.Add("a");
    EXPECT_EQ(JSONToCompactText(writer.SaveObject(list)), R"({ "Strings" : ["a"] })");
    TSignedItems items;
    items.Add();
    EXPECT_EQ(JSONToCompactText(writer.SaveObject(items)),
              R"({ "Items" : [{ "signType" : "", "data" : "" }] })");
}

// On its own, the command's hook turns each name=value parameter into a one-member object, and an
// entry without '=' becomes a key with an empty value. Held as a member, the same record's Params
// stays a plain string array.
TEST(JsonWriterTest, RecordHookReplacesItsOwnMemberButNotWhenTheRecordIsAMember) {
    TCommand command;
    command.Plugin = "VUDuded";
    command.Method = "GetProperty";
    command.Params.Add("Version");
    command.Params.Add("sParamData=QUJD==");
    EXPECT_EQ(command.AsJSONString(),
              R"({ "ID" : "", "Plugin" : "VUDuded", "Method" : "GetProperty", )"
              R"("Params" : [{ "Version" : "" }, { "sParamData" : "QUJD==" }] })");

    TCommandHolder holder;
    holder.command.Params.Add("a=b");
    EXPECT_EQ(holder.AsJSONString(),
              R"({ "command" : { "ID" : "", "Plugin" : "", "Method" : "", "Params" : ["a=b"] } })");
}

TEST(JsonWriterTest, HookMayLeaveAMemberOut) {
    TResultSignPreInit result;
    // Resetting the optional drops the member. The check runs for every record, so it removes both
    // the nested error's text and the top-level data list.
    result.Writer().OnStreamProperty = [](const TJSONStreamer&, const TPersistent&,
                                          const TPropInfo& member,
                                          std::optional<TJSONData>& value) {
        if (member.Name == "text" || member.Name == "data") value.reset();
    };
    EXPECT_EQ(result.AsJSONString(), R"({ "error" : { "code" : 0 }, "keySessID" : "" })");
}

// Before runs as a record starts and After once its members are written, so the events nest: the
// error's pair and the item's pair fall inside the result's pair, in member order.
TEST(JsonWriterTest, ObjectEventsRunAroundObjectsWrittenMemberByMember) {
    TResultSign result;
    result.data->Add();
    std::vector<std::string> seen;
    result.Writer().BeforeStreamObject = [&](const TJSONStreamer&, const TPersistent& object,
                                             TJSONData&) {
        seen.push_back("before " + object.ClassName());
    };
    result.Writer().AfterStreamObject = [&](const TJSONStreamer&, const TPersistent& object,
                                            TJSONData& json) {
        seen.push_back("after " + object.ClassName());
        // After may edit the finished tree, so "extra" lands last in both the item and the result,
        // as the suffix check shows.
        json["extra"] = 1;
    };
    const std::string text = result.AsJSONString();
    EXPECT_THAT(seen, testing::ElementsAre("before TResultSign", "before TResultError",
                                           "after TResultError", "before TSignedItem",
                                           "after TSignedItem", "after TResultSign"));
    EXPECT_THAT(text, testing::EndsWith(R"("extra" : 1 }], "extra" : 1 })"));
}

TEST(JsonWriterTest, WritingAndReadingAreTracedWithTheRecord) {
    // Each AsJSONString or LoadFromJSON call logs a start and an end record under the class name.
    // The load that throws EJSON on "[" still logs both of them.
    ScopedLogCapture log;
    TResultSignPreInit result;
    result.AsJSONString();
    result.LoadFromJSON("{}");
    EXPECT_THROW(result.LoadFromJSON("["), EJSON);
    std::vector<std::string> lines;
    for (const CapturedRecord& r : log.Records())
        lines.push_back(r.sender + " " + TraceTypeToString(r.type) + " " + r.message);
    EXPECT_THAT(lines, testing::ElementsAre("TResultSignPreInit StartExecFunction AsJSONString",
                                            "TResultSignPreInit EndExecFunction AsJSONString",
                                            "TResultSignPreInit StartExecFunction LoadFromJSON",
                                            "TResultSignPreInit EndExecFunction LoadFromJSON",
                                            "TResultSignPreInit StartExecFunction LoadFromJSON",
                                            "TResultSignPreInit EndExecFunction LoadFromJSON"));
}

}  // namespace
}  // namespace nelvo
