// The JSON object protocol: instances, their identifiers and life cycle, routing, the version
// object, the error properties, and what the plugin makes of commands in other shapes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "PluginDriver.h"

namespace nelvo::cryptoplugin::test {
namespace {

constexpr const char* kUnknownId = "{00000000-0000-4000-8000-000000000000}";

// Accepts only the braced, uppercase form: 38 characters, dashes at positions 9, 14, 19 and 24,
// and hex digits everywhere else between the braces.
bool LooksLikeGuid(const std::string& id) {
    static const std::string kHex = "0123456789ABCDEF";
    if (id.size() != 38 || id.front() != '{' || id.back() != '}') return false;
    for (std::size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? id[i] != '-' : kHex.find(id[i]) == std::string::npos) return false;
    }
    return true;
}

// An engine instance whose first call failed: the cheapest way to get one. The engine class,
// because it keeps its instances: the version object keeps none, not even a failed one.
std::string FailedInstance() {
    // An unknown property fails with code 1004, and the engine class keeps the failed instance
    // under a new ID.
    const Reply reply = Send("", kEngineClass, "GetProperty", {"NoSuchProperty"});
    EXPECT_TRUE(LooksLikeGuid(reply.id)) << reply.id;
    return reply.id;
}

TEST(CryptoPluginVersionObject, AnswersTheBuildVersionAndKeepsNoInstance) {
    const Reply reply = Send("", kVersionClass, "GetProperty", {"Version"});
    EXPECT_EQ(reply.result, NELVO_EXPECTED_VERSION);
    EXPECT_EQ(reply.id, "") << "a version query is never released, so nothing may be kept";
    EXPECT_EQ(reply.plugin, kVersionClass);
    EXPECT_EQ(reply.method, "GetProperty");
}

// A failed call leaves nothing behind either: such callers never release, and each failed
// instance would hold the caller's names, of any length, for good.
TEST(CryptoPluginVersionObject, KeepsNoInstanceOfAFailedCall) {
    // A name of 1 MiB. If the failed instance were kept, it would hold this much for good.
    const std::string longName(1 << 20, 'A');
    const std::string commands[] = {
        CommandText("", kVersionClass, "Frobnicate"),
        CommandText("", kVersionClass, longName, {"Version"}),
        CommandText("", kVersionClass, "GetProperty", {longName}),
        CommandText("", kVersionClass, "GetProperty"),
    };
    for (const std::string& command : commands) {
        const Reply reply = Send(command);
        EXPECT_EQ(reply.id, "") << command.substr(0, 80);
        EXPECT_EQ(reply.result, "") << command.substr(0, 80);
    }
}

TEST(CryptoPluginReply, HasItsFourMembersInOrder) {
    const std::optional<std::string> text =
        Exchange(CommandText("", kVersionClass, "GetProperty", {"Version"}));
    ASSERT_TRUE(text);
    const auto reply = nlohmann::ordered_json::parse(*text);
    std::string names;
    // ordered_json keeps the members in text order, so the joined names show the order the plugin
    // wrote them in.
    for (const auto& [name, value] : reply.items()) names += name + ";";
    EXPECT_EQ(names, "ID;Plugin;Method;Result;");
}

TEST(CryptoPluginInstances, LifeCycle) {
    const std::string id = FailedInstance();

    // The same ID reaches the same instance: it still holds the failure.
    EXPECT_EQ(ReadError(kEngineClass, id).code, "1004");

    // A successful call on it keeps the ID and clears the failure.
    const Reply init = Send(id, kEngineClass, "InitCryptoEngineByType", {"sCryptoEngineType=8"});
    EXPECT_EQ(init.id, id);
    const ErrorState cleared = ReadError(kEngineClass, id);
    EXPECT_EQ(cleared.code, "0");
    EXPECT_EQ(cleared.text, "");

    const Reply released = Send(id, kEngineClass, "Release");
    EXPECT_EQ(released.id, "");
    EXPECT_EQ(released.method, "Release");

    // The released ID is unknown now; the reply hands out a new instance carrying that error.
    const Reply stale = Send(id, kEngineClass, "GetProperty", {"LastErrorCode"});
    EXPECT_TRUE(LooksLikeGuid(stale.id));
    EXPECT_NE(stale.id, id);
    EXPECT_EQ(stale.result, "");
    const ErrorState error = ReadError(kEngineClass, stale.id);
    EXPECT_EQ(error.code, "1003");
    EXPECT_NE(error.text.find(id), std::string::npos) << error.text;
    Send(stale.id, kEngineClass, "Release");
}

TEST(CryptoPluginInstances, IdentifiersAreFreshGuids) {
    const std::string first = FailedInstance();
    const std::string second = FailedInstance();
    EXPECT_NE(first, second);
    // Position 15 is the first digit of the third group: the brace at 0, eight digits, a dash at
    // 9, four digits, a dash at 14.
    EXPECT_EQ(first[15], '4') << "random GUID version digit";
    Send(first, kEngineClass, "Release");
    Send(second, kEngineClass, "Release");
}

TEST(CryptoPluginInstances, AnIdBelongsToItsClassOnly) {
    // The unknown class still gets an instance with code 1001. Its ID is then sent to the version
    // class, which does not know it and answers with a new instance carrying 1003.
    const Reply foreign = Send("", "SomeOtherObject", "Anything");
    const Reply reply = Send(foreign.id, kVersionClass, "GetProperty", {"Version"});
    EXPECT_NE(reply.id, foreign.id);
    EXPECT_EQ(ReadError(kVersionClass, reply.id).code, "1003");

    // Releasing under the wrong class leaves the instance alone.
    EXPECT_EQ(Send(foreign.id, kVersionClass, "Release").id, "");
    // The foreign instance survives the wrong-class Release and still reports its own 1001.
    EXPECT_EQ(ReadError("SomeOtherObject", foreign.id).code, "1001");
    Send(foreign.id, "SomeOtherObject", "Release");
    Send(reply.id, kVersionClass, "Release");
}

TEST(CryptoPluginInstances, ReleaseOfNoInstanceAnswersAnEmptyId) {
    for (const char* id : {"", kUnknownId}) {
        const Reply reply = Send(id, kVersionClass, "Release");
        EXPECT_EQ(reply.id, "") << id;
        EXPECT_EQ(reply.result, "") << id;
    }
}

TEST(CryptoPluginInstances, ShutdownReleasesEveryInstanceAndCommandsStillWork) {
    const std::string id = FailedInstance();
    // shutdown drops every instance. The commands below run without a new initialize, so the
    // plugin must still serve them.
    Plugin().shutdown();

    const Reply stale = Send(id, kEngineClass, "GetProperty", {"LastErrorCode"});
    EXPECT_NE(stale.id, id);
    EXPECT_EQ(ReadError(kEngineClass, stale.id).code, "1003");
    EXPECT_EQ(Send("", kVersionClass, "GetProperty", {"Version"}).result, NELVO_EXPECTED_VERSION);
    Send(stale.id, kEngineClass, "Release");
}

// One failing command, the class its follow-up error reads and Release are sent to, the expected
// error code, and a piece its error text must contain.
struct ErrorCase {
    const char* name;
    std::string command;
    std::string plugin;  // the class the follow-up reads are sent to
    const char* code;
    const char* textPart;
};

TEST(CryptoPluginErrors, EachFailureLeavesAnInstanceThatReportsIt) {
    // The codes follow the order of lookup: 1001 for the class, 1002 for the method, 1003 for the
    // instance, 1004 for the property, and 1005 for a missing property name. A missing Plugin or
    // Method member counts as an empty name.
    const ErrorCase cases[] = {
        {"unknown class", CommandText("", "NoSuchObject", "GetProperty", {"Version"}),
         "NoSuchObject", "1001", "Unknown object class \"NoSuchObject\""},
        {"unknown class with an ID", CommandText(kUnknownId, "NoSuchObject", "GetProperty"),
         "NoSuchObject", "1001", "NoSuchObject"},
        {"missing class", R"({"Method":"GetProperty","Params":[{"Version":""}]})", "", "1001",
         "Unknown object class \"\""},
        {"unknown method", CommandText("", kEngineClass, "Frobnicate"), kEngineClass, "1002",
         "Unknown method \"Frobnicate\" of object class \"VEDuzoziVavodaDizodizi\""},
        {"missing method", R"({"Plugin":"VEDuzoziVavodaDizodizi","Params":[{"Version":""}]})",
         kEngineClass, "1002", "Unknown method \"\""},
        {"unknown instance", CommandText(kUnknownId, kVersionClass, "GetProperty", {"Version"}),
         kVersionClass, "1003", kUnknownId},
        {"unknown property", CommandText("", kEngineClass, "GetProperty", {"Colour"}), kEngineClass,
         "1004", "Unknown property \"Colour\""},
        {"escaped solidus in a name",
         R"({"Plugin":"VEDuzoziVavodaDizodizi","Method":"GetProperty","Params":[{"a\/b":""}]})",
         kEngineClass, "1004", "Unknown property \"a/b\""},
        {"property name missing", CommandText("", kEngineClass, "GetProperty"), kEngineClass,
         "1005", "GetProperty needs a property name"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = Send(c.command);
        EXPECT_TRUE(LooksLikeGuid(reply.id)) << reply.id;
        EXPECT_EQ(reply.result, "");
        const ErrorState error = ReadError(c.plugin, reply.id);
        EXPECT_EQ(error.code, c.code);
        EXPECT_NE(error.text.find(c.textPart), std::string::npos) << error.text;
        // Each failure instance is released under the class it was read with, and the release
        // answers an empty ID.
        EXPECT_EQ(Send(reply.id, c.plugin, "Release").id, "");
    }
}

TEST(CryptoPluginErrors, AnInstanceOfAnUnknownClassKeepsFailing) {
    // Even a method that exists on the engine class fails on an unknown class. Later calls keep
    // the same ID and keep reporting 1001.
    const Reply first = Send("", "NoSuchObject", "InitCryptoEngineByType", {"sCryptoEngineType=8"});
    const Reply again = Send(first.id, "NoSuchObject", "GetProperty", {"Version"});
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(again.result, "");
    EXPECT_EQ(ReadError("NoSuchObject", first.id).code, "1001");
    Send(first.id, "NoSuchObject", "Release");
}

TEST(CryptoPluginErrors, ErrorPropertiesOfANewInstanceReportSuccess) {
    // Reading them is a call that succeeds, so nothing is kept either.
    for (const char* property : {"LastErrorCode", "LastError"}) {
        // A new version instance reads code "0" and an empty text. The call succeeds, so no
        // instance is kept and the ID stays empty.
        const Reply reply = Send("", kVersionClass, "GetProperty", {property});
        EXPECT_EQ(reply.id, "") << property;
        EXPECT_EQ(reply.result, std::string(property) == "LastErrorCode" ? "0" : "") << property;
    }
}

TEST(CryptoPluginCommandShapes, TextsThatAreNoCommandAreRefused) {
    // 100000 nested brackets, at top level and again as a parameter value. Both must be refused as
    // no command.
    const std::string deep(100000, '[');
    const std::string deepInParams =
        R"({"Plugin":"VUDuded","Method":"GetProperty","Params":[{"Version":)" + deep +
        std::string(100000, ']') + "}]}";
    // Each text is refused in phase 1 with kBadCommand. They cover text that is not JSON, a top
    // level other than an object, members of the wrong JSON type, Params in a shape other than an
    // array of strings or one-level objects, bytes that are not UTF-8, and trailing text.
    const char* const texts[] = {
        "not json",
        "{\"Plugin\":\"VUDuded\"",  // truncated
        "[]",
        R"([{"Plugin":"VUDuded","Method":"GetProperty","Params":[{"Version":""}]}])",
        R"("VUDuded")",
        "42",
        "null",
        R"({"Plugin":5,"Method":"GetProperty"})",
        R"({"ID":[],"Plugin":"VUDuded","Method":"GetProperty"})",
        R"({"Plugin":"VUDuded","Method":{},"Params":[]})",
        R"({"Plugin":"VUDuded","Method":"GetProperty","Params":"Version"})",
        R"({"Plugin":"VUDuded","Method":"GetProperty","Params":{"Version":""}})",
        R"({"Plugin":"VUDuded","Method":"GetProperty","Params":[5]})",
        R"({"Plugin":"VUDuded","Method":"GetProperty","Params":[["Version"]]})",
        R"({"Plugin":"VUDuded","Method":"GetProperty","Params":[{"Version":{"a":"b"}}]})",
        R"({"Plugin":"VUDuded","Method":"GetProperty","Params":[{"Version":["a"]}]})",
        "{\"Plugin\":\"VUD\xFFuded\",\"Method\":\"GetProperty\"}",  // not UTF-8
        R"({"Plugin":"VUDuded","Method":"GetProperty"} trailing)",
        deep.c_str(),
        deepInParams.c_str(),
    };
    for (const char* text : texts) {
        EXPECT_EQ(Prepare(text).status, kBadCommand) << std::string(text).substr(0, 80);
    }
}

TEST(CryptoPluginCommandShapes, ReadableShapesReachTheObject) {
    const char* const texts[] = {
        R"({"Params":[{"Version":""}],"Method":"GetProperty","Plugin":"VUDuded","ID":""})",
        R"({"Method":"GetProperty","Plugin":"VUDuded","Params":[{"Version":""}]})",
        R"({"ID":null,"Plugin":"VUDuded","Method":"GetProperty","Params":[{"Version":""}]})",
        R"({"ID":"","Plugin":"VUDuded","Method":"GetProperty","Params":["Version"]})",
        R"({"ID":"","Plugin":"VUDuded","Method":"GetProperty","Params":[{"Version":5}]})",
        R"({"ID":"","Plugin":"VUDuded","Method":"GetProperty","Params":[{"Version":null}]})",
        R"({"ID":"","Plugin":"VUDuded","Method":"GetProperty","Params":[{"Version":"","x":"y"}]})",
        R"({"ID":"","Plugin":"VUDuded","Method":"GetProperty","Params":[{},{"Version":""}]})",
        R"({"Plugin":"Other","Method":"GetProperty","Plugin":"VUDuded","Params":["Version"]})",
        R"({"Extra":{"deep":[1,2]},"Plugin":"VUDuded","Method":"GetProperty","Params":["Version"]})",
        " {\n \"Plugin\" : \"VUD\\u0075ded\" ,\t\"Method\" : \"GetProperty\" ,"
        " \"Params\" : [ { \"Version\" : \"\" } ] } ",
    };
    for (const char* text : texts) {
        const Reply reply = Send(text);
        EXPECT_EQ(reply.result, NELVO_EXPECTED_VERSION) << text;
        EXPECT_EQ(reply.id, "") << text;
    }
}

TEST(CryptoPluginCommandShapes, NamesAreMatchedExactly) {
    // Class, method and property names are case-sensitive, and each mismatch gives its own code:
    // 1001, 1002, 1004.
    const Reply lower = Send("", "vududed", "GetProperty", {"Version"});
    EXPECT_EQ(ReadError("vududed", lower.id).code, "1001");
    const Reply method = Send("", kEngineClass, "getproperty", {"LastErrorCode"});
    EXPECT_EQ(ReadError(kEngineClass, method.id).code, "1002");
    const Reply property = Send("", kEngineClass, "GetProperty", {"lasterrorcode"});
    EXPECT_EQ(ReadError(kEngineClass, property.id).code, "1004");
    // Each failure instance is released under the class it was made for.
    for (const Reply* reply : {&lower, &method, &property}) {
        Send(reply->id, reply->plugin, "Release");
    }
}

}  // namespace
}  // namespace nelvo::cryptoplugin::test
