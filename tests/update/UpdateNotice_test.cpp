// The update's error window and the notice of a refused request share the screen: one box at a
// time, and an error is never lost because a notice happened to be open.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "update/UpdateTestSupport.h"

namespace nelvo::test {
namespace {

class UpdateNotice : public UpdateTest {
protected:
    // A desktop whose first box stays open until Close().
    UpdateNotice() {
        SetUpdateNoticeHook([this](const TUpdateNotice& notice) {
            std::unique_lock guard(lock_);
            shown_.push_back(notice);
            changed_.notify_all();
            if (shown_.size() == 1) changed_.wait(guard, [this] { return closed_; });
        });
    }
    bool WaitShown(std::size_t count) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(5),
                                 [&] { return shown_.size() >= count; });
    }
    void Close() {
        {
            std::lock_guard guard(lock_);
            closed_ = true;
        }
        changed_.notify_all();
    }
    std::vector<TUpdateNotice> Shown() {
        std::lock_guard guard(lock_);
        return shown_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<TUpdateNotice> shown_;
    bool closed_ = false;
};

TEST_F(UpdateNotice, AnErrorReportedWhileANoticeIsOpenIsShownOnceItCloses) {
    std::thread request([] { ShowUpdateWindow(); });
    ASSERT_TRUE(WaitShown(1));
    std::thread update([] {
        ReportUpdateError("Installer failed: exit code 3", TAutoUpdateError::errRunInstaller,
                          false);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // No second box on top of the open one, and other refused requests still return at once.
    EXPECT_EQ(Shown().size(), 1u);
    ShowUpdateWindow();
    EXPECT_EQ(Shown().size(), 1u);
    Close();
    request.join();
    update.join();
    EXPECT_EQ(Shown(),
              (std::vector<TUpdateNotice>{UpdateNoticeOf(TAutoUpdateError::errNone),
                                          UpdateNoticeOf(TAutoUpdateError::errRunInstaller)}));
}

// Without a window to show it in (a headless run, or the program ending) the error goes to the
// log and the reporting thread does not wait for anything.
TEST_F(UpdateNotice, WithoutAWindowTheErrorIsLogged) {
    SetUpdateNoticeHook(nullptr);
    ReportUpdateError("Installer failed: exit code 3", TAutoUpdateError::errRunInstaller, false);
    bool logged = false;
    for (const LogLine& line : log_.Lines())
        logged = logged ||
                 line.message ==
                     "Update notice: " + UpdateNoticeOf(TAutoUpdateError::errRunInstaller).Caption;
    EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace nelvo::test
