// The signals that ask the program to end (SIGTERM, SIGINT, SIGHUP): held back from every thread
// and taken by the main loop, so that they end the program through its orderly end instead of
// killing it with temporary files left behind.
#pragma once

namespace nelvo::platform {

// The one guard that holds signals back: it blocks a set of signals on the calling thread while
// it lives and gives the thread's former mask back when it ends. The classes below are what the
// program uses; each names its set.
class TSignalBlock {
public:
    enum class TSet { ProgramEnd, BrokenPipe };
    explicit TSignalBlock(TSet set);
    ~TSignalBlock();
    TSignalBlock(const TSignalBlock&) = delete;
    TSignalBlock& operator=(const TSignalBlock&) = delete;

    // The whole set was already held back when this block began (a nested block).
    bool HeldBefore() const;
    // Takes one pending signal of the set without waiting; its number, or 0 when none is pending.
    int TakePending() const;

private:
    TSet set_;
    alignas(8) unsigned char former_[128];  // the thread's former signal mask
};

class TTerminationSignals {
public:
    // Blocks the signals on the calling thread; threads started afterwards inherit the mask, so
    // create this before any other thread exists.
    TTerminationSignals();
    // Gives the former mask back; a signal still pending then acts as it would have.
    ~TTerminationSignals();
    TTerminationSignals(const TTerminationSignals&) = delete;
    TTerminationSignals& operator=(const TTerminationSignals&) = delete;

    // Takes one pending signal without waiting; its number, or 0 when none is pending.
    int TakePending() { return block_.TakePending(); }

private:
    TSignalBlock block_{TSignalBlock::TSet::ProgramEnd};
};

}  // namespace nelvo::platform
