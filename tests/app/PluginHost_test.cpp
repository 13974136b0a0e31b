// The host object as the road to the plugin: while it lives, the command protocol reaches the
// plugin through it; once it is gone, commands fail cleanly and the library is left to the
// manager's final clean-up.
#include "app/U_PluginHost.h"

#include <gtest/gtest.h>

#include <memory>

#include "plugin/PluginTestSupport.h"
#include "plugin/U_PluginGate.h"
#include "support/TempDir.h"
#include "web/U_WebServer.h"

namespace nelvo::test {
namespace {

TEST(PluginHostTest, IsTheTransportWhileItLives) {
    ScopedLogLines log;
    ScopedSearchPaths paths({PluginFolder("scripted")});
    std::vector<TScriptCallKind> observed;
    {
        TWebServer server;
        TPluginHost host(server);
        ASSERT_TRUE(host.LoadPlugin());
        LoadedScript()->SetObserver(
            [&observed](const TScriptCall& call) { observed.push_back(call.kind); });
        std::string reply;
        EXPECT_TRUE(ProcessPluginCommand(R"({"ID":"5","Plugin":"P","Method":"M"})", reply, true));
        EXPECT_EQ(reply, R"({"ID":"5","Plugin":"P","Method":"M","Result":""})");
        EXPECT_EQ(log.Lines().back(), (LogLine{"TPluginHost", false, "Command processed.", reply}));
    }
    std::string reply;
    EXPECT_FALSE(ProcessPluginCommand("{}", reply, true));
    EXPECT_EQ(log.Lines().back(), (LogLine{"", true, "No executor! Library not loaded?", ""}));

    EXPECT_NE(FindLibrary(PluginLibName), nullptr) << "destroying the host does not unload";
    ReleasePluginLibrary();
    EXPECT_EQ(observed, (std::vector<TScriptCallKind>{TScriptCallKind::ExecuteEx,
                                                      TScriptCallKind::ExecuteEx}))
        << "and does not shut the plugin down";
}

// Connection threads reach the host through its web server object: only a host that still
// exists may be found there, whichever of two hosts goes first.
TEST(PluginHostTest, IsTheWebServiceHostWhileItLives) {
    ScopedLogLines log;
    TempDir dir;
    TWebServer server;
    for (const bool firstGoesFirst : {false, true}) {
        auto first = std::make_unique<TPluginHost>(server, dir / "first.ini");
        EXPECT_EQ(server.Host(), first.get());
        auto second = std::make_unique<TPluginHost>(server, dir / "second.ini");
        EXPECT_EQ(server.Host(), second.get());
        if (firstGoesFirst) {
            first.reset();
            EXPECT_EQ(server.Host(), second.get());
            second.reset();
        } else {
            second.reset();
            EXPECT_EQ(server.Host(), first.get());
            first.reset();
        }
        EXPECT_EQ(server.Host(), nullptr) << firstGoesFirst;
    }
}

}  // namespace
}  // namespace nelvo::test

namespace nelvo::test {
namespace {

#ifdef NELVO_REFERENCE_PLUGIN_DIR
// The host with our own reference plugin, as installed beside the program.
TEST(PluginHostTest, DrivesTheReferencePlugin) {
    ScopedLogLines log;
    ScopedSearchPaths paths({NELVO_REFERENCE_PLUGIN_DIR});
    {
        TWebServer server;
        TPluginHost host(server);
        ASSERT_TRUE(host.LoadPlugin());
        EXPECT_EQ(host.PluginVersion(), NELVO_PROJECT_VERSION);
        EXPECT_EQ(QueryPluginVersion(), NELVO_PROJECT_VERSION);

        TPluginExecutor missing("NoSuchObject");
        ASSERT_TRUE(missing.Execute("GetProperty", {"Version"}));
        std::string code, text;
        ASSERT_TRUE(missing.Execute("GetProperty", {"LastErrorCode"}, code));
        ASSERT_TRUE(missing.Execute("GetProperty", {"LastError"}, text));
        EXPECT_NE(code, "0");
        EXPECT_FALSE(text.empty());
        EXPECT_TRUE(host.UnloadPlugin());
    }
    ReleasePluginLibrary();
}
#endif

}  // namespace
}  // namespace nelvo::test
