#include <gtest/gtest.h>

#include <csignal>

#include "platform/PrivateFiles.h"
#include "platform/Signals.h"

namespace nelvo::platform {
namespace {

// A signal raised while it is held back waits; the guard decides what happens to it when the
// former mask returns. Either fault here ends the test program, which is the failure.
TEST(SignalBlockTest, ProgramEndSignalsWaitToBeTakenByTheMainLoop) {
    TTerminationSignals signals;
    EXPECT_EQ(signals.TakePending(), 0);
    std::raise(SIGTERM);
    EXPECT_EQ(signals.TakePending(), SIGTERM);
    EXPECT_EQ(signals.TakePending(), 0);
}

TEST(SignalBlockTest, ABrokenPipeDuringTheBlockIsDroppedNotDeliveredAfterIt) {
    {
        ScopedSigPipeBlock outer;
        {
            ScopedSigPipeBlock inner;
            std::raise(SIGPIPE);
        }
        // The inner block left it to the outer one, which still holds it back.
        std::raise(SIGPIPE);
    }
    SUCCEED() << "no SIGPIPE reached the program";
}

}  // namespace
}  // namespace nelvo::platform
