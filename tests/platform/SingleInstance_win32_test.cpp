// The single instance on Windows: the mutex decides who is first, the pipe carries the
// parameters. A mutex belongs to the thread that took it, so later starts are played by other
// threads here, as they are other processes in use.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/SingleInstance.h"
#include "platform/win32/WinToken.h"

namespace nelvo::platform {
namespace {

using Clock = std::chrono::steady_clock;
using Params = std::vector<std::string>;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A name of its own per test, so that tests never meet each other's instances.
std::string UniqueName() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string("nelvo-test-") + test->name() + "-" +
           std::to_string(::GetCurrentProcessId());
}

// A later start on a thread of its own: whether it was first, and whether it delivered.
struct LaterStart {
    bool first = true;
    bool sent = false;
    std::string error;
};

LaterStart StartLater(const std::string& name, const Params& params, int timeoutMs = 5000) {
    return std::async(std::launch::async,
                      [&] {
                          TInstanceGuard guard(name);
                          LaterStart later;
                          later.first = guard.IsFirst();
                          if (!later.first) later.sent = guard.SendParams(params, timeoutMs);
                          later.error = guard.Error();
                          return later;
                      })
        .get();
}

TEST(InstanceGuardWinTest, TheFirstStartOwnsTheChannelALaterStartDoesNot) {
    const std::string name = UniqueName();
    TInstanceGuard owner(name);
    ASSERT_TRUE(owner.IsFirst());
    EXPECT_TRUE(owner.Error().empty()) << owner.Error();
    EXPECT_NE(owner.ChannelPath().find(win::CurrentUserSid()), std::string::npos)
        << owner.ChannelPath();
    const LaterStart later = StartLater(name, {}, 0);
    EXPECT_FALSE(later.first) << later.error;
}

TEST(InstanceGuardWinTest, ParametersArriveExactlyAsSent) {
    const std::string name = UniqueName();
    TInstanceGuard owner(name);
    ASSERT_TRUE(owner.IsFirst()) << owner.Error();
    const Params cases[] = {{}, {"exit"}, {"with blank", "", "\xD0\xBF\xD1\x80\xD0\xB8", "\"q\""}};
    for (const Params& params : cases) {
        std::future<LaterStart> later =
            std::async(std::launch::async, [&] { return StartLater(name, params); });
        std::optional<Params> got;
        for (int round = 0; round < 20 && !got; ++round) got = owner.WaitForParams(500);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, params);
        const LaterStart result = later.get();
        EXPECT_TRUE(result.sent) << result.error;
    }
}

TEST(InstanceGuardWinTest, WaitingWithNoLaterStartEndsAtTheTimeout) {
    TInstanceGuard owner(UniqueName());
    ASSERT_TRUE(owner.IsFirst());
    const auto start = Clock::now();
    EXPECT_FALSE(owner.WaitForParams(200).has_value());
    EXPECT_GE(MsSince(start), 150);
    EXPECT_LT(MsSince(start), 2000);
}

TEST(InstanceGuardWinTest, ASenderWhoseOwnerIsGoneFailsAtOnceAndTheNextStartIsFirst) {
    const std::string name = UniqueName();
    auto owner = std::make_unique<TInstanceGuard>(name);
    ASSERT_TRUE(owner->IsFirst());
    std::promise<void> ownerGone;
    std::future<void> gone = ownerGone.get_future();
    std::future<std::pair<bool, long long>> sender = std::async(std::launch::async, [&] {
        TInstanceGuard guard(name);
        EXPECT_FALSE(guard.IsFirst());
        gone.wait();
        const auto start = Clock::now();
        const bool sent = guard.SendParams({"exit"}, 5000);
        return std::make_pair(sent, MsSince(start));
    });
    // Give the sender time to meet the owner, then end the owner while the sender still holds
    // the mutex open: the name lives on, but nobody owns it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    owner.reset();
    ownerGone.set_value();
    const auto [sent, ms] = sender.get();
    EXPECT_FALSE(sent);
    EXPECT_LT(ms, 1000);
    TInstanceGuard next(name);
    EXPECT_TRUE(next.IsFirst()) << next.Error();
}

}  // namespace
}  // namespace nelvo::platform
