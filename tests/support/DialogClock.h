// A clock for the questions' countdown and input delay that stands still until the test moves it,
// installed while the object lives (main thread).
#pragma once

#include <atomic>
#include <chrono>

#include "questions/U_QuestionTimer.h"

namespace nelvo::test {

class ScopedDialogClock {
public:
    ScopedDialogClock() {
        SetDialogClock([this] {
            return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(Now_));
        });
    }
    ~ScopedDialogClock() { SetDialogClock({}); }
    ScopedDialogClock(const ScopedDialogClock&) = delete;
    ScopedDialogClock& operator=(const ScopedDialogClock&) = delete;
    void Advance(std::chrono::steady_clock::duration by) { Now_ += by.count(); }

private:
    std::atomic<std::chrono::steady_clock::rep> Now_{
        std::chrono::steady_clock::duration(std::chrono::hours(1)).count()};
};

}  // namespace nelvo::test
