/*
 * Blocks a chosen set of signals on the calling thread for one scope: SIGPIPE alone, or SIGTERM,
 * SIGINT and SIGHUP together. The constructor saves the former thread mask as raw bytes in
 * former_, and the destructor restores it. HeldBefore and TakePending compare or drain against
 * that same saved mask and set.
 */
#include <signal.h>

#include <cstring>

#include "platform/Signals.h"

namespace nelvo::platform {

namespace {

sigset_t SetOf(TSignalBlock::TSet which) {
    sigset_t set;
    sigemptyset(&set);
    if (which == TSignalBlock::TSet::BrokenPipe) {
        sigaddset(&set, SIGPIPE);
    } else {
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGHUP);
    }
    return set;
}

}  // namespace

// The memcpy calls copy sizeof(sigset_t) bytes into and out of former_, and this check bounds that
// size.
static_assert(sizeof(sigset_t) <= 128, "signal mask does not fit");

TSignalBlock::TSignalBlock(TSet set) : set_(set) {
    const sigset_t blocked = SetOf(set);
    sigset_t former;
    pthread_sigmask(SIG_BLOCK, &blocked, &former);
    std::memcpy(former_, &former, sizeof former);
}

TSignalBlock::~TSignalBlock() {
    sigset_t former;
    std::memcpy(&former, former_, sizeof former);
    pthread_sigmask(SIG_SETMASK, &former, nullptr);
}

bool TSignalBlock::HeldBefore() const {
    sigset_t former;
    std::memcpy(&former, former_, sizeof former);
    const sigset_t blocked = SetOf(set_);
    for (int signal = 1; signal < NSIG; ++signal)
        if (sigismember(&blocked, signal) == 1 && sigismember(&former, signal) != 1) return false;
    return true;
}

int TSignalBlock::TakePending() const {
    const sigset_t blocked = SetOf(set_);
    const timespec noWait{0, 0};
    // A zero timeout turns the wait into a poll: it removes one pending signal of the set if there
    // is one, and otherwise returns 0.
    const int signal = sigtimedwait(&blocked, nullptr, &noWait);
    return signal > 0 ? signal : 0;
}

TTerminationSignals::TTerminationSignals() = default;
TTerminationSignals::~TTerminationSignals() = default;

}  // namespace nelvo::platform
