// The command protocol against a transport that records what it is sent and answers from a
// script, so each command can be read as the plugin would receive it.
#include "plugin/U_PluginGate.h"

#include <gtest/gtest.h>

#include <deque>

#include "plugin/U_PluginTransport.h"

namespace nelvo {
namespace {

// Tests of the plugin command protocol: commands serialise to a fixed JSON layout, replies parse
// leniently, and an executor carries the ID the plugin returns into each later command and into a
// Release sent when it is destroyed. FakeTransport installs itself as the process transport for
// its lifetime. It records every command with its LogData flag and answers from a queue that
// Answer and Fail fill before the call they are meant for. An empty queue makes ProcessCommand
// fail, so each test scripts every reply it needs, including the one for the executor's final
// Release.
class FakeTransport : public IPluginTransport {
public:
    FakeTransport() : install_(*this) {}

    bool ProcessCommand(const std::string& Command, std::string& Reply, bool LogData) override {
        commands.push_back(Command);
        logData.push_back(LogData);
        // With no scripted reply the call fails and Reply is left untouched; the command is still
        // recorded, so tests can count every attempt.
        if (replies.empty()) return false;
        auto [ok, text] = replies.front();
        replies.pop_front();
        // A scripted failure clears Reply, so a caller never reads text from a failed call.
        Reply = ok ? text : std::string();
        return ok;
    }

    void Answer(std::string reply) { replies.emplace_back(true, std::move(reply)); }
    void Fail() { replies.emplace_back(false, std::string()); }

    std::vector<std::string> commands;
    std::vector<bool> logData;
    std::deque<std::pair<bool, std::string>> replies;

private:
    // Declared after the recorded vectors, so the fake is installed only once they exist and is
    // uninstalled first on destruction, before they go; the constructor's mem-initializer takes
    // precedence over this default initializer.
    TScopedPluginTransport install_{*this};
};

TEST(PluginCommandTest, ParamsAreOneMemberObjectsSplitAtTheFirstEqualsSign) {
    TPluginCommand command;
    command.Plugin = "VEDuzoziVavodaDizodizi";
    command.Method = "SetCryptoParamValue";
    for (const char* line :
         {"sCryptoEngineType=8", "sParamData=QUJD==", "LastErrorCode", "a/b=c=d", "=empty name"})
        command.Params.Add(line);
    // Each line becomes a one-member object split at its first '=': "a/b=c=d" gives name "a\/b"
    // (slash escaped) and value "c=d", a line without '=' gives an empty value, and a leading '='
    // gives an empty name.
    const std::string text = command.AsJSONString();
    EXPECT_EQ(text,
              "{ \"ID\" : \"\", \"Plugin\" : \"VEDuzoziVavodaDizodizi\", "
              "\"Method\" : \"SetCryptoParamValue\", \"Params\" : [{ \"sCryptoEngineType\" : "
              "\"8\" }, { \"sParamData\" : \"QUJD==\" }, { \"LastErrorCode\" : \"\" }, "
              "{ \"a\\/b\" : \"c=d\" }, { \"\" : \"empty name\" }] }");
    // Written again, the same: the lines stay in the command.
    EXPECT_EQ(command.AsJSONString(), text);
    // Params keeps the raw lines, not the split pairs.
    EXPECT_EQ(command.Params[1], "sParamData=QUJD==");
    // With no parameters the array is written empty, not left out.
    command.Params.Clear();
    EXPECT_EQ(command.AsJSONString(),
              "{ \"ID\" : \"\", \"Plugin\" : \"VEDuzoziVavodaDizodizi\", "
              "\"Method\" : \"SetCryptoParamValue\", \"Params\" : [] }");
}

TEST(PluginResultTest, MissingMembersReadAsEmptyAndAnyOrderIsAccepted) {
    TPluginResult result;
    result.ID = "old";
    // An ID present as "" overwrites "old", and a member missing from the reply, here Plugin,
    // reads as empty.
    EXPECT_TRUE(result.LoadFromJSON(R"({"Result":"3.0.0.1","ID":""})"));
    EXPECT_EQ(result.ID, "");
    EXPECT_EQ(result.Result, "3.0.0.1");
    EXPECT_EQ(result.Plugin, "");
}

TEST(ExecutorTest, IdentifierLifeCycle) {
    FakeTransport plugin;
    {
        // Construction sends nothing; the first command goes out with an empty ID.
        TPluginExecutor engine("VEDuzoziVavodaDizodizi");
        plugin.Answer(R"({"ID":"{A}","Plugin":"VEDuzoziVavodaDizodizi","Result":"0"})");
        ASSERT_TRUE(engine.Execute("InitCryptoEngineByType", {"sCryptoEngineType=8"}));
        EXPECT_EQ(engine.ID(), "{A}");
        EXPECT_EQ(engine.Result(), "0");

        // The second form leaves the main result alone.
        plugin.Answer(R"({"ID":"{A}","Result":"52"})");
        std::string code;
        // This overload puts the reply's Result into code and leaves Result() as it was.
        ASSERT_TRUE(engine.Execute("GetProperty", {"LastErrorCode"}, code));
        EXPECT_EQ(code, "52");
        EXPECT_EQ(engine.Result(), "0");

        // A failed transport changes nothing.
        plugin.Fail();
        // The failed call still consumes the Fail entry and is recorded, but the ID and main
        // result keep the values from the first reply.
        EXPECT_FALSE(engine.Execute("ExportCryptoObject", {"nDataType=61"}));
        EXPECT_EQ(engine.ID(), "{A}");
        EXPECT_EQ(engine.Result(), "0");
        plugin.Answer(R"({"ID":"{A}"})");  // for the Release at the end
    }
    // Four commands: init, GetProperty, the failed export, and the destructor's Release, which
    // carries the bound ID and no parameters.
    ASSERT_EQ(plugin.commands.size(), 4u);
    EXPECT_NE(plugin.commands[0].find("\"ID\" : \"\""), std::string::npos);
    EXPECT_NE(plugin.commands[1].find("\"ID\" : \"{A}\""), std::string::npos);
    EXPECT_EQ(plugin.commands[3],
              "{ \"ID\" : \"{A}\", \"Plugin\" : \"VEDuzoziVavodaDizodizi\", "
              "\"Method\" : \"Release\", \"Params\" : [] }");
    // Every executor command is sent with LogData set.
    for (bool logged : plugin.logData) EXPECT_TRUE(logged);
}

TEST(ExecutorTest, AReplyWithoutIdUnbindsAndAnUnboundExecutorReleasesNothing) {
    FakeTransport plugin;
    { TPluginExecutor never("VEDuzoziVavodaDizodizi"); }
    EXPECT_TRUE(plugin.commands.empty());
    {
        TPluginExecutor engine("VEDuzoziVavodaDizodizi");
        plugin.Answer(R"({"ID":"{A}","Result":""})");
        // B's reply lacks an ID, which reads as empty and unbinds the executor, so the destructor
        // sends nothing and only A and B are recorded.
        plugin.Answer(R"({"Result":"x"})");
        ASSERT_TRUE(engine.Execute("A"));
        ASSERT_TRUE(engine.Execute("B"));
        EXPECT_EQ(engine.ID(), "");
    }
    EXPECT_EQ(plugin.commands.size(), 2u);
}

TEST(ExecutorTest, AReplyThatIsNotJsonRaisesAndAGarbledReleaseDoesNot) {
    FakeTransport plugin;
    {
        TPluginExecutor engine("VEDuzoziVavodaDizodizi");
        plugin.Answer("not json");
        // The unparsable reply throws out of Execute and leaves the ID empty.
        EXPECT_THROW(engine.Execute("A"), std::exception);
        EXPECT_EQ(engine.ID(), "");
        plugin.Answer(R"({"ID":"{B}"})");
        ASSERT_TRUE(engine.Execute("A"));
        // The destructor's Release gets JSON that is not an object; it must not escape the
        // destructor, and the count stays at three.
        plugin.Answer("[1]");  // the Release reply: logged, not thrown out of the destructor
    }
    EXPECT_EQ(plugin.commands.size(), 3u);
}

TEST(QueryPluginVersionTest, AsksVUDudedAndReleasesNothing) {
    {
        FakeTransport plugin;
        plugin.Answer(
            R"({"ID":"{V}","Plugin":"VUDuded","Method":"GetProperty","Result":"1.2.3.4"})");
        // One GetProperty to VUDuded with a single Version parameter and an empty ID; the ID in
        // the reply is never released, as only one command is recorded.
        EXPECT_EQ(QueryPluginVersion(), "1.2.3.4");
        ASSERT_EQ(plugin.commands.size(), 1u);
        EXPECT_EQ(plugin.commands[0],
                  "{ \"ID\" : \"\", \"Plugin\" : \"VUDuded\", \"Method\" : \"GetProperty\", "
                  "\"Params\" : [{ \"Version\" : \"\" }] }");
        // A transport failure and an unparsable reply both come back as an empty string, not an
        // exception.
        plugin.Fail();
        EXPECT_EQ(QueryPluginVersion(), "");
        plugin.Answer("garbage");
        EXPECT_EQ(QueryPluginVersion(), "");
    }
    // Once the fake's scope ends no transport is installed, and the query still returns empty.
    EXPECT_EQ(QueryPluginVersion(), "") << "no plugin at all";
}

}  // namespace
}  // namespace nelvo
