// The console's control events (Ctrl+C, Ctrl+Break, the console window closed, the user logging
// off, the system shutting down) as the program-end signals: a handler records the event and the
// main loop takes it, so they end the program through its orderly end. The system calls the
// handler on a thread of its own and ends the process as soon as the handler returns for the
// last three; the handler therefore waits for the main loop to finish (the end of the block),
// within the few seconds the system grants.
//
// Windows has no broken-pipe signal (a write to a closed socket fails with an error), so that set
// holds nothing back.
#include <windows.h>

#include <atomic>
#include <csignal>
#include <mutex>

#include "platform/Signals.h"

namespace nelvo::platform {

namespace {

// What the main loop is told, in the numbers a log reader knows from the C runtime.
int SignalOf(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
            return SIGINT;
        case CTRL_BREAK_EVENT:
            return SIGBREAK;
        default:
            return SIGTERM;
    }
}

// The system ends the process about five seconds after a close, logoff or shutdown event.
constexpr DWORD kEndWaitMs = 4500;

struct TConsoleEvents {
    std::mutex lock;
    int blocks = 0;  // nested blocks of the program-end set
    std::atomic<int> pending{0};
    HANDLE ended = nullptr;  // set when the last block ends: the orderly end is done
};

TConsoleEvents& Events() {
    static TConsoleEvents events;
    return events;
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
    TConsoleEvents& events = Events();
    events.pending = SignalOf(event);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        ::WaitForSingleObject(events.ended, kEndWaitMs);
    return TRUE;
}

}  // namespace

TSignalBlock::TSignalBlock(TSet set) : set_(set), former_{} {
    if (set_ != TSet::ProgramEnd) return;
    TConsoleEvents& events = Events();
    const std::lock_guard guard(events.lock);
    former_[0] = events.blocks > 0;
    if (events.blocks++ > 0) return;
    if (!events.ended) events.ended = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::ResetEvent(events.ended);
    events.pending = 0;
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

TSignalBlock::~TSignalBlock() {
    if (set_ != TSet::ProgramEnd) return;
    TConsoleEvents& events = Events();
    const std::lock_guard guard(events.lock);
    if (--events.blocks > 0) return;
    // A handler still waiting may return now; the system's own handling comes back.
    ::SetEvent(events.ended);
    ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
}

bool TSignalBlock::HeldBefore() const {
    return set_ != TSet::ProgramEnd || former_[0] != 0;
}

int TSignalBlock::TakePending() const {
    if (set_ != TSet::ProgramEnd) return 0;
    return Events().pending.exchange(0);
}

TTerminationSignals::TTerminationSignals() = default;
TTerminationSignals::~TTerminationSignals() = default;

}  // namespace nelvo::platform
