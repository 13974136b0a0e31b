// What outside input gets: malformed text, invalid UTF-8, deep nesting and huge strings fail
// cleanly (or read, where reading is allowed), never crash and never recurse without bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/JsonTestRecords.h"
#include "support/MessageOf.h"

namespace nelvo {
namespace {

using namespace test;

TEST(JsonBadInputTest, MalformedTextFailsWithTheParsersMessage) {
    const std::string cases[] = {
        "",
        "   ",
        "{",
        R"({"ID": })",
        R"({"ID": "a",})",
        "[1,]",
        "nul",
        "{} {}",
        R"({"ID": 'a'})",
        R"({"ID": "a)",
        std::string(R"({"ID": "a)") + '\0' + R"("})",
        "{\"ID\": \"\x01\"}",  // a raw control character inside a string
        R"({"ID": "\x"})",
        R"({"ID": "\ud800"})",   // a lone surrogate
        "{\"ID\": \"a\"\xff}",   // a stray byte outside any string
        "{\"ID\": \"\\\xff\"}",  // a stray byte as an escape
        "\xef\xbb\xbf{}x",
    };
    for (const std::string& text : cases) {
        TCommand command;
        const std::string message = MessageOf<EJSON>([&] { command.LoadFromJSON(text); });
        EXPECT_THAT(message, testing::Not(testing::StartsWith("[json.exception"))) << text;
        EXPECT_FALSE(message.empty()) << text;
    }
}

// A plugin on Windows may answer in Windows-1251, a page may send Latin-1: bytes that are not
// UTF-8 inside a string are read byte for byte rather than failing the whole reply or request,
// and a record read and written again gives them back exactly.
TEST(JsonBadInputTest, BytesThatAreNotUtf8AreKeptByteForByte) {
    const struct {
        const char* name;
        std::string text;  // the string as it stands in the JSON text
        std::string read;  // the string the record holds
    } cases[] = {
        {.name = "Windows-1251",
         .text = "\xcf\xf0\xe8\xe2\xe5\xf2",
         .read = "\xcf\xf0\xe8\xe2\xe5\xf2"},
        {.name = "Latin-1 beside UTF-8",
         .text = "caf\xe9 \xd0\xba\xd0\xbb\xd1\x8e\xd1\x87",
         .read = "caf\xe9 \xd0\xba\xd0\xbb\xd1\x8e\xd1\x87"},
        {.name = "a broken pair", .text = "\xc3\x28", .read = "\xc3\x28"},
        {.name = "a surrogate encoded in UTF-8", .text = "\xed\xa0\x80", .read = "\xed\xa0\x80"},
        {.name = "beyond U+10FFFF", .text = "\xf4\x90\x80\x80", .read = "\xf4\x90\x80\x80"},
        {.name = "an overlong zero", .text = "\xc0\x80", .read = "\xc0\x80"},
        {.name = "a sequence cut by the quote", .text = "\xe2\x82", .read = "\xe2\x82"},
        {.name = "escapes beside stray bytes",
         .text = "\\\"\xff\\n\\u0041\\/",
         .read = "\"\xff\nA/"},
        // the character the reader uses internally, in every form it may come in
        {.name = "U+FDD0 raw beside a stray byte",
         .text = "\xef\xb7\x90\xff\xef\xb7\x90\xc6\x80",
         .read = "\xef\xb7\x90\xff\xef\xb7\x90\xc6\x80"},
        {.name = "U+FDD0 escaped beside a stray byte",
         .text = "\\uFDD0\\ufdd0\xff",
         .read = "\xef\xb7\x90\xef\xb7\x90\xff"},
        {.name = "U+FDD0 without stray bytes",
         .text = "\xef\xb7\x90\xc6\x80",
         .read = "\xef\xb7\x90\xc6\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text =
            "{\"ID\":\"" + c.text + "\",\"Plugin\":\"\xff\",\"Params\":[\"\xfe\"]}";
        TCommand command;
        ASSERT_NO_THROW(command.LoadFromJSON(text));
        EXPECT_EQ(command.ID, c.read);
        EXPECT_EQ(command.Plugin, "\xff");
        EXPECT_EQ(command.Params.Text(), "\xfe");
        // Written and read again: the same bytes.
        const TJSONData tree = ParseJSON(text);
        const std::string written = JSONToCompactText(tree);
        EXPECT_EQ(ParseJSON(written), tree);
        EXPECT_EQ(tree["ID"].get<std::string>(), c.read);
    }
    // A member name holding a stray byte is matched byte for byte too.
    const TJSONData tree = ParseJSON("{\"\xe9t\xe9\":1}");
    EXPECT_EQ(tree.begin().key(), "\xe9t\xe9");
}

TEST(JsonBadInputTest, WrongMemberTypesFailWithTheMembersRule) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {R"({"ID": null})", R"(Cannot convert JSON data of type "jtNull" to string)"},
        {R"({"ID": {}})", R"(Cannot convert JSON data of type "jtObject" to string)"},
        {R"({"Params": null})", R"( : Unsupported JSON type for stringlists: "jtNull")"},
        {R"({"Params": 1})", R"( : Unsupported JSON type for stringlists: "jtNumber")"},
        {R"({"Params": [{}]})",
         R"( : Array element 0 is not a valid type for a stringlist item: "jtObject")"},
        {R"([{"ID": "x"}])", R"( : JSON array cannot be streamed to object of class "TCommand")"},
    };
    for (const Case& c : cases) {
        TCommand command;
        std::string message;
        try {
            command.LoadFromJSON(c.text);
        } catch (const Exception& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.message) << c.text;
    }
}

std::string Nested(int depth, char open, char close, const std::string& inner) {
    return std::string(static_cast<std::size_t>(depth), open) + inner +
           std::string(static_cast<std::size_t>(depth), close);
}

TEST(JsonBadInputTest, NestingIsBoundedBeforeAnyWalkRecurses) {
    const std::string kinds[] = {
        "{\"Plugin\": " + Nested(10000, '[', ']', "") + "}",
        "{\"x\": " + Nested(10000, '[', ']', "1") + "}",
        R"({"any": )" + Nested(10000, '[', ']', "") + "}",
        Nested(10000, '[', ']', ""),
    };
    for (const std::string& text : kinds) {
        TAllKinds all;
        EXPECT_EQ(MessageOf<EJSON>([&] { all.LoadFromJSON(text); }),
                  "JSON nesting deeper than 512 levels");
    }
    std::string objects;
    for (int i = 0; i < 10000; ++i) objects += R"({"a":)";
    objects += "1" + std::string(10000, '}');
    TAllKinds all;
    EXPECT_THROW(all.LoadFromJSON(objects), EJSON);

    EXPECT_THROW(all.LoadFromJSON(R"({"any": )" + Nested(JSONMaxDepth, '[', ']', "") + "}"), EJSON);
    // Up to the bound a variant reads every level.
    all.LoadFromJSON(R"({"any": )" + Nested(JSONMaxDepth - 1, '[', ']', "") + "}");
    int levels = 0;
    for (const TVariant* v = &all.any; v->IsArray() && !v->Elements().empty();
         v = &v->Elements()[0])
        ++levels;
    EXPECT_EQ(levels, JSONMaxDepth - 2);
}

TEST(JsonBadInputTest, HundredMebibyteStringReadsWhole) {
    std::string text = R"({"ID": ")";
    text.append(100u << 20, 'A');
    text += R"(", "Params": ["p"]})";
    TCommand command;
    ASSERT_TRUE(command.LoadFromJSON(text));
    EXPECT_EQ(command.ID.size(), 100u << 20);
    EXPECT_EQ(command.Params.Lines(), std::vector<std::string>{"p"});
}

}  // namespace
}  // namespace nelvo

namespace nelvo {
namespace {

using namespace test;

// Long strings (a document's Base64) take a faster road through the reader: whatever the road, a
// text reads as the parser reads it, and a text that fails, fails with the parser's own message.
std::string Long(char fill, std::size_t size = 6000) {
    return std::string(size, fill);
}

// The message nlohmann gives for the text itself, as ParseJSON words it.
std::string ParserMessage(const std::string& text) {
    try {
        [[maybe_unused]] const TJSONData tree = TJSONData::parse(text);
    } catch (const TJSONData::exception& e) {
        const std::string what = e.what();
        return what.substr(what.find("] ") + 2);
    }
    return "<parsed>";
}

TEST(JsonLongStringTest, ReadsAsTheParserReadsIt) {
    std::string solidi;
    for (int i = 0; i < 2000; ++i) solidi += "ab\\/";
    // The plugin's MIME Base64: lines of 76 characters, each ended by an escaped CR LF.
    std::string mime;
    for (int i = 0; i < 100; ++i) mime += Long('Q', 74) + "+\\/\\r\\n";
    std::string every;  // each one-character escape, many times
    for (int i = 0; i < 600; ++i) every += "\\\"\\\\\\/\\b\\f\\n\\r\\t";
    const std::string cases[] = {
        "{\"a\":\"" + Long('A') + "\"}",
        "{\"keySessID\":\"{X}\",\"data\":[\"" + Long('A') + "\",\"" + Long('B') + "\"]}",
        "[\"" + solidi + "\"]",
        "[\"" + Long('A') + "\\\\/\"]",  // an escaped backslash before a solidus
        "[\"" + solidi + "\\n\"]",       // solidi beside another escape
        "{\"Result\":\"" + mime + "\",\"ID\":\"\"}",
        "[\"" + every + "\"]",
        "[\"" + Long('A') + "\\u0041\"]",  // a "\u" escape: the parser's own road
        "[\"" + Long('A', 3000) + "\\\"" + Long('B', 3000) + "\"]",
        "{\"" + Long('K') + "\" :\n\"" + Long('V') + "\"}",  // a long name stays a name
        "{\"" + Long('K') + "\":{\"" + Long('L') + "\":[\"" + Long('V') + "\"]}}",
        "[\"\\u0001#0\",\"" + Long('A') + "\"]",  // text that holds the placeholder's escape
        "[\"\\\\u0001#0\",\"" + Long('A') + "\"]",
        "[\"" + Long('A', 4095) + "\",\"" + Long('B', 4096) + "\"]",
        "[\"" + Long('A') + "\xd0\x96\"]",  // not ASCII
        "[\"" + Long('A') + "\x7f\"]",
        "  [ \"" + Long('A') + "\" , 1, true, null, \"" + Long('C') + "\" ]  ",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 30) + "..." + text.substr(text.size() - 20));
        EXPECT_EQ(ParseJSON(text), TJSONData::parse(text));
    }
}

TEST(JsonLongStringTest, FailsAsTheParserFails) {
    const std::string cases[] = {
        "{\"a\":\"" + Long('A') + "\",}",
        "{\"a\":\"" + Long('A') + "\" \"b\":1}",
        "[\"" + Long('A') + "\"",
        "{\"a\":\"" + Long('A') + "\"}x",
        "[\"" + Long('A') + "\",\"" + Long('B'),
        "[\"" + Long('A') + "\",\x01\"" + Long('B') + "\"]",
        "[\"" + Long('A') + "\\q\"]",  // an escape JSON does not know
        "[\"" + Long('A') + "\\\"]",   // an escape cut by the end of the text
        "\"" + Long('A') + "\":1",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 30) + "..." + text.substr(text.size() - 20));
        EXPECT_EQ(MessageOf<EJSON>([&] { ParseJSON(text); }), ParserMessage(text));
    }
    EXPECT_EQ(MessageOf<EJSON>([&] {
                  ParseJSON("[\"" + Long('A') + "\"," + std::string(600, '[') +
                            std::string(600, ']') + "]");
              }),
              "JSON nesting deeper than 512 levels");
    // Stray bytes elsewhere are still kept byte for byte.
    const TJSONData tree = ParseJSON("{\"a\":\"" + Long('A') + "\",\"b\":\"\xff\"}");
    EXPECT_EQ(tree["a"], Long('A'));
    EXPECT_EQ(tree["b"], "\xff");
}

}  // namespace
}  // namespace nelvo
