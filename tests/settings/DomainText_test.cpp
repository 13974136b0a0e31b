// The host part of page addresses and the ";" text form of domain lists.
#include <gtest/gtest.h>

#include "settings/U_Settings.h"

namespace nelvo {
namespace {

using Entries = std::vector<std::string>;

// One address with the host NormalizeDomain should give without and with the port.
struct NormalizeCase {
    std::string value;
    std::string withoutPort;
    std::string withPort;
    friend void PrintTo(const NormalizeCase& c, std::ostream* os) {
        *os << testing::PrintToString(c.value);
    }
};

class NormalizeDomainTest : public testing::TestWithParam<NormalizeCase> {};

// The second argument keeps an explicit port. It is kept even when it is the scheme's default, as
// in the ":80" case below.
TEST_P(NormalizeDomainTest, GivesTheLowerCaseHost) {
    const NormalizeCase& c = GetParam();
    EXPECT_EQ(NormalizeDomain(c.value, false), c.withoutPort) << "\"" << c.value << "\"";
    EXPECT_EQ(NormalizeDomain(c.value, true), c.withPort) << "\"" << c.value << "\"";
}

// In the first case the surrounding blanks, the scheme, the path and the query all go and the
// letters are lowered, giving "online.zrb.example". Only the with-port form keeps ":8443". Text
// without any scheme, such as "null", passes through with only its case changed.
INSTANTIATE_TEST_SUITE_P(
    Addresses, NormalizeDomainTest,
    testing::Values(
        NormalizeCase{.value = " \tHTTPS://Online.ZRB.example:8443/pay/form?id=7&x=/y \r\n",
                      .withoutPort = "online.zrb.example",
                      .withPort = "online.zrb.example:8443"},
        NormalizeCase{.value = "http://Bank.Example",
                      .withoutPort = "bank.example",
                      .withPort = "bank.example"},
        NormalizeCase{.value = "hTTp://bank.example:80/",
                      .withoutPort = "bank.example",
                      .withPort = "bank.example:80"},
        NormalizeCase{.value = "bank.example:11741",
                      .withoutPort = "bank.example",
                      .withPort = "bank.example:11741"},
        NormalizeCase{
            .value = "BANK.example", .withoutPort = "bank.example", .withPort = "bank.example"},
        // Only the first "http://" goes; the second ends at its own "/".
        NormalizeCase{
            .value = "http://http://bank.example/", .withoutPort = "http", .withPort = "http:"},
        // "http://" is looked for first, wherever it stands, then "https://".
        NormalizeCase{.value = "https://http://bank.example",
                      .withoutPort = "bank.example",
                      .withPort = "bank.example"},
        NormalizeCase{.value = "https://", .withoutPort = "", .withPort = ""},
        NormalizeCase{.value = "", .withoutPort = "", .withPort = ""},
        NormalizeCase{.value = "null", .withoutPort = "null", .withPort = "null"},
        // Only A to Z change; the bytes of other letters stay as they are.
        NormalizeCase{.value = "https://БАНК.Example",
                      .withoutPort = "БАНК.example",
                      .withPort = "БАНК.example"}));

// One text and the entries the list constructor should split it into.
struct ParseCase {
    std::string text;
    Entries entries;
    friend void PrintTo(const ParseCase& c, std::ostream* os) {
        *os << testing::PrintToString(c.text);
    }
};

class DomainTextParseTest : public testing::TestWithParam<ParseCase> {};

// The TBaseDomainList constructor parses the text. Items returns the entries in order.
TEST_P(DomainTextParseTest, SplitsIntoEntries) {
    const ParseCase& c = GetParam();
    EXPECT_EQ(TBaseDomainList(c.text).Items(), c.entries) << "\"" << c.text << "\"";
}

// Entries split on ";" and on blanks. An entry that ends the text with ";" leaves an empty last
// entry, so ";" gives two empty entries, while "" gives none. Inside quotes ";" and blanks stay,
// and a doubled quote stands for one quote. An unclosed quote takes the rest of the text, ";"
// included, and bytes that are not valid text pass through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Texts, DomainTextParseTest,
    testing::Values(ParseCase{"", {}}, ParseCase{"a.example;b.example", {"a.example", "b.example"}},
                    ParseCase{" a.example ; b.example ", {"a.example", "b.example"}},
                    ParseCase{"a.example b.example\tc.example\r\nd.example",
                              {"a.example", "b.example", "c.example", "d.example"}},
                    ParseCase{"a.example;b.example;", {"a.example", "b.example", ""}},
                    ParseCase{"a.example;;b.example", {"a.example", "", "b.example"}},
                    ParseCase{";", {"", ""}}, ParseCase{"\"\"", {""}},
                    ParseCase{"\"my bank.example\";b.example", {"my bank.example", "b.example"}},
                    ParseCase{"\"say \"\"hi\"\"\";x", {"say \"hi\"", "x"}},
                    ParseCase{"\"a;b\"", {"a;b"}},
                    ParseCase{"\"unclosed;b.example", {"unclosed;b.example"}},
                    ParseCase{"банк.example;\xFF\xFE", {"банк.example", "\xFF\xFE"}}));

// Entries added one by one and the text Text() should write for them.
struct WriteCase {
    Entries entries;
    std::string text;
    friend void PrintTo(const WriteCase& c, std::ostream* os) {
        *os << testing::PrintToString(c.text);
    }
};

class DomainTextWriteTest : public testing::TestWithParam<WriteCase> {};

// The written text must parse back to the same entries. So every entry holding a blank, a tab, a
// ";" or a quote is quoted. A lone empty entry is written as "\"\"", because an empty text parses
// to no entries.
TEST_P(DomainTextWriteTest, JoinsAndReadsBackTheSame) {
    const WriteCase& c = GetParam();
    TBaseDomainList list;
    for (const std::string& entry : c.entries) list.Add(entry);
    EXPECT_EQ(list.Text(), c.text);
    EXPECT_EQ(TBaseDomainList(list.Text()).Items(), c.entries) << "\"" << c.text << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Lists, DomainTextWriteTest,
    testing::Values(WriteCase{{}, ""},
                    WriteCase{{"a.example", "b.example:8443"}, "a.example;b.example:8443"},
                    WriteCase{{""}, "\"\""}, WriteCase{{"a.example", ""}, "a.example;"},
                    WriteCase{{"", "a.example"}, ";a.example"},
                    WriteCase{{"my bank.example"}, "\"my bank.example\""},
                    WriteCase{{"tab\there"}, "\"tab\there\""}, WriteCase{{"a;b"}, "\"a;b\""},
                    WriteCase{{"say \"hi\""}, "\"say \"\"hi\"\"\""}));

// Contains ignores letter case but otherwise compares the whole entry, so "bank.example:80" is not
// found. Count stays 2, so duplicates are not merged.
TEST(BaseDomainListTest, LooksEntriesUpWithoutLetterCaseAndKeepsDuplicates) {
    TBaseDomainList list("Bank.Example;bank.example");
    EXPECT_EQ(list.Count(), 2u);
    EXPECT_TRUE(list.Contains("BANK.EXAMPLE"));
    EXPECT_FALSE(list.Contains("bank.example:80"));
}

// Empty and whitespace-only entries go. The rest keep their order.
TEST(BaseDomainListTest, RemoveBlankDropsEntriesOfBlanksOnly) {
    TBaseDomainList list;
    for (const char* entry : {"", "a.example", " \t", "b.example", ""}) list.Add(entry);
    list.RemoveBlank();
    EXPECT_EQ(list.Items(), (Entries{"a.example", "b.example"}));
}

}  // namespace
}  // namespace nelvo
