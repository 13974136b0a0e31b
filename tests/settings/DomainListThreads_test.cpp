// The trusted-domain list under connection threads: look-ups while the settings page replaces
// the text and confirmations add domains, and look-ups while a user is still being asked.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "settings/SettingsTestSupport.h"
#include "settings/U_Settings.h"

namespace nelvo {
namespace {

using namespace std::chrono_literals;

// Each reader check holds under both texts the writer alternates between, so any wrong answer
// means a reader saw a half-replaced list. Both texts contain "a.example" (once with ":8443"),
// "unknown.invalid" is never added, and the service host leads Origins whatever the text.
TEST(DomainListThreadsTest, LookupsStayConsistentWhileTheListChanges) {
    test::ScopedLogCapture log;
    TDomainListPlus list;
    list.SetText("a.example;b.example");
    std::atomic<int> newDomains{0};
    // The yield widens the gap between asking and answering, so the writer and readers can run
    // while a confirmation is in progress.
    list.SetOnConfirmDomain([](const std::string&, const std::string&, TDomainAnswer answer) {
        std::this_thread::yield();
        answer(true);
    });
    list.SetOnNewDomain([&] { ++newDomains; });

    constexpr int kRounds = 300;
    std::atomic<int> wrongAnswers{0};
    {
        std::vector<std::jthread> threads;
        for (int reader = 0; reader < 4; ++reader)
            threads.emplace_back([&] {
                for (int i = 0; i < kRounds; ++i) {
                    // "a.example" is in every text the writer sets.
                    if (!list.IsTrusted("https://a.example", "https://a.example/p")) ++wrongAnswers;
                    // AllowOrigin must echo the origin exactly as sent, capital letter included,
                    // not a lowered form.
                    if (list.AllowOrigin("https://A.example") != "https://A.example")
                        ++wrongAnswers;
                    if (list.IsKnown("https://unknown.invalid")) ++wrongAnswers;
                    if (list.Origins()[0] != ServiceHostName) ++wrongAnswers;
                    if (list.Text().empty()) ++wrongAnswers;
                }
            });
        // The writer replaces the whole text 300 times. It may drop domains the confirmers have
        // just added, but it never drops "a.example".
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i)
                list.SetText(i % 2 ? "a.example;b.example" : "c.example;a.example:8443");
        });
        // Each confirmer asks about 30 names (kRounds / 10). The "new<confirmer>-" prefix keeps
        // the two sets apart, so every question is about a different domain.
        for (int confirmer = 0; confirmer < 2; ++confirmer)
            threads.emplace_back([&, confirmer] {
                for (int i = 0; i < kRounds / 10; ++i) {
                    const std::string origin = "https://new" + std::to_string(confirmer) + "-" +
                                               std::to_string(i) + ".example";
                    list.IsTrusted(origin, "");
                }
            });
    }
    EXPECT_EQ(wrongAnswers, 0);
    // Each of the 2 × 30 = 60 accepted names fires OnNewDomain once, even when a later SetText
    // removes it from the text.
    EXPECT_EQ(newDomains, 2 * (kRounds / 10));
    EXPECT_TRUE(list.IsKnown("https://a.example"));
}

// The request that raises a question is refused at once: the user may take thirty seconds, and a
// page sending one request per connection would otherwise hold every connection of the host. The
// answer arrives later on another thread; the page's next request passes.
TEST(DomainListThreadsTest, TheRequestThatRaisesAQuestionIsRefusedAtOnceAndTheNextPasses) {
    test::ScopedLogCapture log;
    TDomainListPlus list;
    list.SetText("a.example");
    std::mutex lock;
    std::vector<TDomainAnswer> open;
    int newDomains = 0;
    // The handler keeps the answer callback and does not call it. This leaves the question open,
    // as while a user is still deciding.
    list.SetOnConfirmDomain([&](const std::string&, const std::string&, TDomainAnswer answer) {
        std::lock_guard guard(lock);
        open.push_back(std::move(answer));
    });
    list.SetOnNewDomain([&] { ++newDomains; });

    // The call runs on its own thread. The ten-second wait turns a hang into a failure instead of
    // a stuck test, since IsTrusted must return without waiting for the answer.
    auto refused =
        std::async(std::launch::async, [&] { return list.IsTrusted("https://new.example", ""); });
    ASSERT_EQ(refused.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(refused.get());
    // While the question is open, already listed domains are still trusted.
    EXPECT_TRUE(list.IsTrusted("https://a.example", ""));
    EXPECT_FALSE(list.IsKnown("https://new.example"));

    TDomainAnswer answer;
    {
        std::lock_guard guard(lock);
        ASSERT_EQ(open.size(), 1u);
        // The callback is copied under the lock and called outside it, so the handler's lock is
        // not held while the list adds the domain.
        answer = open[0];
    }
    // Joining before the checks ensures the addition made on the other thread is visible to this
    // one.
    std::jthread([&] { answer(true); }).join();
    EXPECT_EQ(newDomains, 1);
    EXPECT_TRUE(list.IsTrusted("https://new.example", "https://new.example/pay"));
    // The accepted domain is appended after the existing entries.
    EXPECT_EQ(list.Text(), "a.example;new.example");
}

TEST(DomainListThreadsTest, ADomainConfirmedOnTwoConnectionsAtOnceIsAddedOnce) {
    test::ScopedLogCapture log;
    TDomainListPlus list;
    list.SetText("a.example");
    // The latch holds both handlers until both connections have been asked. Two questions about
    // the same domain are then open together, and both answer "yes".
    std::latch bothAsked(2);
    std::atomic<int> newDomains{0};
    list.SetOnConfirmDomain([&](const std::string&, const std::string&, TDomainAnswer answer) {
        bothAsked.arrive_and_wait();
        answer(true);
    });
    list.SetOnNewDomain([&] { ++newDomains; });

    auto first =
        std::async(std::launch::async, [&] { return list.IsTrusted("https://new.example", ""); });
    auto second =
        std::async(std::launch::async, [&] { return list.IsTrusted("https://new.example", ""); });
    // Here the answer comes inside the handler, so each call returns true.
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(list.Text(), "a.example;new.example");
    // The second "yes" finds the domain already listed: it adds no entry and fires no second
    // notification.
    EXPECT_EQ(newDomains, 1);
}

}  // namespace
}  // namespace nelvo
