// Key questions come one at a time, first come first shown: with several on screen at once,
// Enter typed for one answers the next one that comes to the front without the user having
// read it. Whatever window shows the questions takes a turn for each before making it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace nelvo {

class TQuestionTurns {
public:
    // One question's turn: waits until every turn taken before it has ended. Taken off the
    // thread that shows the questions only: that thread never waits for a worker.
    class TTurn {
    public:
        explicit TTurn(TQuestionTurns& owner);
        ~TTurn();
        TTurn(const TTurn&) = delete;
        TTurn& operator=(const TTurn&) = delete;

    private:
        TQuestionTurns& Owner_;
    };

private:
    std::mutex Lock_;
    std::condition_variable Changed_;
    std::uint64_t Given_ = 0;   // guarded by Lock_
    std::uint64_t Served_ = 0;  // guarded by Lock_
};

}  // namespace nelvo
