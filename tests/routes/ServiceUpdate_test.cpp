// The update notice: its texts for every error, and where it goes with and without a window to
// show it in.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/LogCapture.h"
#include "update/U_AutoUpdate.h"

namespace nelvo::test {
namespace {

// The text expected for errNone. Two tests compare whole notices against it, so any change to the
// library's wording has to be made here as well.
const std::string WaitText =
    "Подождите, идет процесс обновления сервиса.\r\nЭто может занять несколько минут...";

// Builds the expected error text by putting one error's sentence between the fixed first and last
// lines, joined with CR LF just as the notice carries them.
std::string ErrorWindowText(const std::string& error) {
    return "Ошибка при попытке обновления крипто-плагина.\r\n" + error +
           "\r\nИсправьте ошибки и перезапустите крипто-плагин.";
}

// Each TAutoUpdateError value in the table is checked against UpdateNoticeOf. errNone gives the
// information caption, the wait text and dtInformation. Every other value gives the error caption,
// its own sentence wrapped by ErrorWindowText, and dtError.
TEST(UpdateNotice, TextCaptionAndTypeForEveryError) {
    const std::string info = "Nelvo Plugin Host [ZRB] - Информация";
    const std::string error = "Nelvo Plugin Host [ZRB] - Ошибка";
    const struct {
        TAutoUpdateError value;
        TUpdateNotice notice;
    } cases[] = {
        {TAutoUpdateError::errNone, {info, WaitText, TUpdateDialogType::dtInformation}},
        {TAutoUpdateError::errGetManifest,
         {error, ErrorWindowText("Ошибки возникли при получении манифеста обновления."),
          TUpdateDialogType::dtError}},
        {TAutoUpdateError::errParseManifest,
         {error, ErrorWindowText("Ошибки возникли при разборе манифеста обновления."),
          TUpdateDialogType::dtError}},
        {TAutoUpdateError::errGetInstaller,
         {error, ErrorWindowText("Ошибки возникли при получении инсталлятора обновления."),
          TUpdateDialogType::dtError}},
        {TAutoUpdateError::errCheckInstaller,
         {error, ErrorWindowText("Ошибки возникли при проверке инсталлятора обновления."),
          TUpdateDialogType::dtError}},
        {TAutoUpdateError::errRunInstaller,
         {error, ErrorWindowText("Ошибки возникли при запуске инсталлятора обновления."),
          TUpdateDialogType::dtError}},
    };
    // The value is printed as an int on failure, so a mismatch names the enumerator whose notice
    // changed.
    for (const auto& c : cases)
        EXPECT_EQ(UpdateNoticeOf(c.value), c.notice) << static_cast<int>(c.value);
    // errNone's own error text is checked separately because it never reaches a notice: for
    // errNone the notice carries the wait text instead.
    EXPECT_EQ(AutoUpdateErrorText(TAutoUpdateError::errNone), "Нет ошибки");
}

// TearDown resets the two globals the notice depends on, the hook and LastUpdateError, so a hook
// or error set by one test cannot leak into the next. Log collects the log lines written during
// the test.
class UpdateWindow : public ::testing::Test {
protected:
    void TearDown() override {
        SetUpdateNoticeHook(nullptr);
        LastUpdateError = TAutoUpdateError::errNone;
    }
    ScopedLogLines Log;
};

TEST_F(UpdateWindow, GoesToTheHookForTheLastErrorAndIsNotLoggedThen) {
    std::vector<TUpdateNotice> shown;
    SetUpdateNoticeHook([&](const TUpdateNotice& notice) { shown.push_back(notice); });
    // The first call sees errNone and shows the wait notice. The second call runs after
    // LastUpdateError changes and shows that error's notice, so ShowUpdateWindow reads the global
    // at call time.
    ShowUpdateWindow();
    LastUpdateError = TAutoUpdateError::errGetInstaller;
    ShowUpdateWindow();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].Text, WaitText);
    EXPECT_EQ(shown[1], UpdateNoticeOf(TAutoUpdateError::errGetInstaller));
    // A notice that reaches a hook is not also logged.
    EXPECT_TRUE(Log.Lines().empty());
}

TEST_F(UpdateWindow, WithoutAHookTheNoticeIsLoggedAsAWarning) {
    ShowUpdateWindow();
    // With no hook, the single log line carries "Update notice: " followed by the caption as its
    // message, and the wait text after it.
    EXPECT_EQ(Log.Lines(), (std::vector<LogLine>{{"", false,
                                                  "Update notice: Nelvo Plugin Host [ZRB] - "
                                                  "Информация",
                                                  WaitText}}));
}

// Each refused request shows the notice and waits for it: a page that keeps sending must not
// stack one box per request. While one is open, the others return at once.
TEST_F(UpdateWindow, OneNoticeIsOpenAtATime) {
    // Shared between the blocking hook and the test thread. shown counts hook entries, and closed
    // releases the first box.
    std::mutex lock;
    std::condition_variable changed;
    int shown = 0;
    bool closed = false;
    SetUpdateNoticeHook([&](const TUpdateNotice&) {
        std::unique_lock guard(lock);
        if (++shown > 1) return;  // only the first box stays open
        changed.notify_all();
        // The first hook call parks here until closed is set. The wait releases lock, so the test
        // thread can still inspect shown meanwhile.
        changed.wait(guard, [&] { return closed; });
    });
    // The first notice runs on its own thread because its hook blocks until the test closes the
    // box.
    std::thread first([] { ShowUpdateWindow(); });
    {
        std::unique_lock guard(lock);
        // Waits until the first hook has been entered, so the two calls below surely overlap an
        // open box.
        changed.wait(guard, [&] { return shown == 1; });
    }
    // If either call reached the hook it would still raise shown, even though it returns early, so
    // the check of 1 below proves both were turned away without calling it.
    ShowUpdateWindow();
    ShowUpdateWindow();
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(shown, 1);
        closed = true;
    }
    // Notified after the lock is released, so the woken hook can take it at once.
    changed.notify_all();
    first.join();
    ShowUpdateWindow();  // the box was closed: the next refusal shows it again
    std::lock_guard guard(lock);
    EXPECT_EQ(shown, 2);
}

// Connection threads show notices while the shell installs or removes its window.
TEST_F(UpdateWindow, HookReplacedWhileNoticesAreShown) {
    // Four threads call ShowUpdateWindow nonstop while the main thread installs and removes the
    // hook 200 times. The test passes if nothing crashes and the last hook, left in place, is
    // reached.
    std::atomic<int> shown{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            while (!stop) ShowUpdateWindow();
        });
    for (int i = 0; i < 200; ++i) {
        SetUpdateNoticeHook([&](const TUpdateNotice&) { ++shown; });
        SetUpdateNoticeHook(nullptr);
    }
    SetUpdateNoticeHook([&](const TUpdateNotice&) { ++shown; });
    while (shown == 0) std::this_thread::yield();
    stop = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_GT(shown, 0);
}

}  // namespace
}  // namespace nelvo::test
