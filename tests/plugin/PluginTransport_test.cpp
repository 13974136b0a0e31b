// The road from the command protocol to the host: without a host commands fail cleanly, and a
// host that goes away is never entered again once its installation has ended.
#include "plugin/U_PluginTransport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugin/PluginTestSupport.h"

namespace nelvo::test {
namespace {

using namespace std::chrono_literals;

// Tests of the process-wide transport behind ProcessPluginCommand. With nothing installed, a
// command fails, logs a fixed error and clears the reply, while a TScopedPluginTransport routes
// commands to its transport only while the scope lives. Scopes may end in any order, and the
// latest opened scope still alive answers. Ending a scope blocks until a call already inside its
// transport returns, and afterwards no new call reaches it. TFakeTransport counts calls, keeps the
// last command and flag, and can hold a call inside it by waiting on a shared future.
class TFakeTransport : public IPluginTransport {
public:
    bool ProcessCommand(const std::string& Command, std::string& Reply, bool LogData) override {
        // Incremented before the wait, so a poller on another thread sees the call as begun while
        // it is still held; hence the atomic.
        ++calls;
        lastCommand = Command;
        lastLogData = LogData;
        if (hold.valid()) hold.wait();
        Reply = "reply to " + Command;
        return true;
    }
    std::atomic<int> calls{0};
    std::string lastCommand;
    bool lastLogData = false;
    std::shared_future<void> hold;  // when set, a call waits for it
};

// Each test captures the log and owns a fake transport that is installed only where the test opens
// a scope on it.
class TransportTest : public ::testing::Test {
protected:
    ScopedLogLines log;
    TFakeTransport transport;

    struct NamedTransport {
        std::string name;
        TFakeTransport* transport;
    };

    // Which transport a command reaches now: the name of the one that answered, "" for none.
    std::string Answering(const std::vector<NamedTransport>& named) {
        // Sends one probe command and reports the first listed transport whose call count changed.
        std::vector<int> before;
        for (const auto& [name, t] : named) before.push_back(t->calls);
        std::string reply;
        ProcessPluginCommand("which", reply, false);
        for (std::size_t i = 0; i < named.size(); ++i)
            if (named[i].transport->calls != before[i]) return named[i].name;
        return "";
    }
};

TEST_F(TransportTest, WithoutATransportCommandsFailAsWithoutALibrary) {
    std::string reply = "stale";
    // The reply is cleared even though the call fails, so "stale" becomes empty.
    EXPECT_FALSE(ProcessPluginCommand("{}", reply, true));
    EXPECT_EQ(reply, "");
    EXPECT_EQ(log.Lines(),
              (std::vector<LogLine>{{"", true, "No executor! Library not loaded?", ""}}));
}

TEST_F(TransportTest, CommandsGoThroughTheInstalledOneWhileItsScopeLives) {
    {
        const TScopedPluginTransport install(transport);
        std::string reply;
        EXPECT_TRUE(ProcessPluginCommand("cmd", reply, false));
        EXPECT_EQ(reply, "reply to cmd");
        EXPECT_FALSE(transport.lastLogData);
        EXPECT_TRUE(ProcessPluginCommand("again", reply, true));
        EXPECT_TRUE(transport.lastLogData);
    }
    std::string reply;
    // After the scope closes the transport is not reached, and calls stays at two.
    EXPECT_FALSE(ProcessPluginCommand("late", reply, true));
    EXPECT_EQ(transport.calls, 2);
}

// Scopes that end in any order never leave a transport in use whose scope has ended: that one
// may be destroyed already.
TEST_F(TransportTest, TheLatestOpenScopeAnswersWhateverOrderScopesEndIn) {
    TFakeTransport inner;
    const std::vector<NamedTransport> named = {{"outer", &transport}, {"inner", &inner}};
    // Both orders are tried: an inner scope ending first hands commands back to the outer one,
    // while an outer scope ending under a live inner one leaves the inner answering.
    for (const bool outerEndsFirst : {false, true}) {
        auto outerScope = std::make_unique<TScopedPluginTransport>(transport);
        auto innerScope = std::make_unique<TScopedPluginTransport>(inner);
        EXPECT_EQ(Answering(named), "inner");
        if (outerEndsFirst) {
            outerScope.reset();
            EXPECT_EQ(Answering(named), "inner") << "the inner scope is still open";
            innerScope.reset();
        } else {
            innerScope.reset();
            EXPECT_EQ(Answering(named), "outer");
            outerScope.reset();
        }
        // With both scopes gone no transport is installed, whatever the order.
        EXPECT_EQ(Answering(named), "") << outerEndsFirst;
    }
}

TEST_F(TransportTest, TheScopesEndWaitsForTheCallInside) {
    std::promise<void> release;
    transport.hold = release.get_future().share();
    auto install = std::make_unique<TScopedPluginTransport>(transport);
    auto call = std::async(std::launch::async, [] {
        std::string reply;
        return ProcessPluginCommand("slow", reply, false);
    });
    while (transport.calls == 0) std::this_thread::sleep_for(1ms);

    // The scope is ended from another thread while the first call is held inside the transport;
    // that reset must still be blocked 200 ms later.
    auto end = std::async(std::launch::async, [&install] { install.reset(); });
    EXPECT_EQ(end.wait_for(200ms), std::future_status::timeout)
        << "the transport could be destroyed under a running call";
    // Releasing the held call lets it succeed and lets the scope's end finish.
    release.set_value();
    EXPECT_TRUE(call.get());
    end.get();

    std::string reply;
    // The ended scope keeps the transport out: this call fails and the count stays at one.
    EXPECT_FALSE(ProcessPluginCommand("after", reply, false));
    EXPECT_EQ(transport.calls, 1);
}

}  // namespace
}  // namespace nelvo::test
