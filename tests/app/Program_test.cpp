// The command line: our own options never reach a running instance as parameters.
#include <gtest/gtest.h>

#include "app/U_Program.h"

namespace nelvo::test {
namespace {

// The cases show the rules: "--headless" is taken wherever it stands, every word after "--" is a
// parameter even if it looks like an option, and parameters keep their case and spaces, so
// {"EXIT", "a b"} passes on as two parameters unchanged. "--export-ca" takes its file either as
// the next word or after "=".
TEST(ProgramOptionsTest, SeparatesOptionsFromParameters) {
    using Params = std::vector<std::string>;
    // One command line and what the parse must give for it; exportCA is compared through value_or
    // below, so an empty one here means no export was asked for.
    struct Case {
        std::vector<std::string> args;
        bool headless;
        Params params;
        std::string exportCA;
    } cases[] = {
        {.args = {}, .headless = false, .params = {}, .exportCA = ""},
        {.args = {"exit"}, .headless = false, .params = {"exit"}, .exportCA = ""},
        {.args = {"--headless", "exit"}, .headless = true, .params = {"exit"}, .exportCA = ""},
        {.args = {"exit", "--headless"}, .headless = true, .params = {"exit"}, .exportCA = ""},
        {.args = {"EXIT", "a b"}, .headless = false, .params = {"EXIT", "a b"}, .exportCA = ""},
        {.args = {"--", "--headless", "-x"},
         .headless = false,
         .params = {"--headless", "-x"},
         .exportCA = ""},
        {.args = {"--export-ca", "ca.pem"}, .headless = false, .params = {}, .exportCA = "ca.pem"},
        {.args = {"--export-ca=ca.pem"}, .headless = false, .params = {}, .exportCA = "ca.pem"},
    };
    for (const Case& c : cases) {
        const TProgramOptions options = ParseProgramOptions(c.args);
        EXPECT_EQ(options.Error, "") << testing::PrintToString(c.args);
        EXPECT_EQ(options.Headless, c.headless) << testing::PrintToString(c.args);
        EXPECT_EQ(options.Params, c.params) << testing::PrintToString(c.args);
        EXPECT_EQ(options.ExportCA.value_or(""), c.exportCA) << testing::PrintToString(c.args);
    }
}

// Each line must be refused: "--export-ca" with no file, alone or with nothing after "=", an
// unknown option, and any two of the CA actions together in either order.
TEST(ProgramOptionsTest, RefusesWhatItDoesNotKnow) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--export-ca"},
                                                 {"--export-ca="},
                                                 {"--bogus"},
                                                 {"--install-ca", "--export-ca", "x"},
                                                 {"--remove-ca", "--install-ca"},
                                                 {"--export-ca", "x", "--remove-ca"}})
        EXPECT_NE(ParseProgramOptions(args).Error, "") << testing::PrintToString(args);
}

}  // namespace
}  // namespace nelvo::test

#include <pthread.h>

#include <algorithm>

#include "support/JsonTestRecords.h"

namespace nelvo::test {
namespace {

// The deepest walk a request can cause runs on a connection thread's stack: a JSON value nested
// to the reader's bound, read into a variant level by level.
TEST(ThreadStackTest, HoldsTheDeepestJsonWalk) {
    struct TRun {
        // pthread is used directly because std::thread cannot be given a stack size, and this
        // thread's stack must be exactly ThreadStackBytes.
        static void* Body(void* failed) {
            std::string text = R"({"any": )";
            // The object's own brace plus JSONMaxDepth - 1 arrays make JSONMaxDepth levels in all.
            text += std::string(JSONMaxDepth - 1, '[') + std::string(JSONMaxDepth - 1, ']') + "}";
            try {
                TAllKinds record;
                record.LoadFromJSON(text);
                const std::string written = record.AsJSONString();
                // The nesting must survive the round trip: with a bound of 10, nine arrays go in
                // and at least eight must be written back. An exception counts as a failure too.
                const auto levels = std::count(written.begin(), written.end(), '[');
                *static_cast<bool*>(failed) = levels < JSONMaxDepth - 2;
            } catch (...) {
                *static_cast<bool*>(failed) = true;
            }
            return nullptr;
        }
    };
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, ThreadStackBytes), 0);
    // It starts as a failure, so only a body that reaches the end of its check can turn it into a
    // pass.
    bool failed = true;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, &TRun::Body, &failed), 0);
    // The body writes failed through its pointer, so it is read only after the join.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace nelvo::test
