/*
 * Each TTurn draws a ticket from Given_ and waits until Served_ reaches it; ending a turn advances
 * Served_ and wakes all waiters.
 */
#include "questions/U_QuestionTurns.h"

namespace nelvo {

TQuestionTurns::TTurn::TTurn(TQuestionTurns& owner) : Owner_(owner) {
    std::unique_lock guard(Owner_.Lock_);
    const std::uint64_t mine = Owner_.Given_++;
    Owner_.Changed_.wait(guard, [&] { return Owner_.Served_ == mine; });
}

TQuestionTurns::TTurn::~TTurn() {
    {
        std::lock_guard guard(Owner_.Lock_);
        ++Owner_.Served_;
    }
    Owner_.Changed_.notify_all();
}

}  // namespace nelvo
