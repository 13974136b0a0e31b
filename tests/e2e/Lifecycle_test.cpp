// The program's life from outside: a second start, the ways to end it, and what it leaves
// behind (nothing in the temporary folder, the CA export untouched by a running program).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "support/E2eFiles.h"
#include "support/E2eHost.h"
#include "support/E2eLog.h"
#include "support/E2eNet.h"
#include "support/E2eTls.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Collects the full paths of the entries in the sandbox's temporary folder whose names begin with
// "nelvo-tls-". The check rfind(prefix, 0) == 0 is a prefix test, so a name that has this text
// anywhere other than its start is not counted.
std::vector<std::string> TlsFolders(const Sandbox& box) {
    std::vector<std::string> folders;
    for (const auto& name : ListDir(box.Tmp()))
        if (name.rfind("nelvo-tls-", 0) == 0) folders.push_back(box.Tmp() + "/" + name);
    return folders;
}

// Returns the permission and special bits of a path, masked with 07777. A failed stat yields 0, so
// a missing path fails any later mode comparison instead of passing it; a folder made owner-only
// reads back as 0700.
mode_t Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// After an orderly end: the log closes the sequence, and the temporary folder is empty.
void ExpectOrderlyEnd(RunningHost& host) {
    // Each search starts from the index of the previous message, so the three indices can only
    // grow. A message that is not found gives a negative index, which makes the checks on the
    // messages after it fail as well.
    const auto records = ReadLogRecords(host.Box().LogDir());
    const int stopping = FindMessage(records, "Stopping HTTP/HTTPS server...");
    const int stopped = FindMessage(records, "HTTP/HTTPS server stopped!", stopping);
    const int cleared = FindMessage(records, "Temporary files cleared!", stopped);
    EXPECT_GE(stopping, 0);
    EXPECT_GT(stopped, stopping);
    EXPECT_GT(cleared, stopped) << "temporary files are cleared after the listeners stop";
    EXPECT_EQ(ListDir(host.Box().Tmp()), std::vector<std::string>{}) << "left in TMPDIR";
}

// One way of starting a second instance while the first still runs: the arguments it is given, and
// whether the first instance must end because of them.
struct SecondStart {
    const char* name;
    std::vector<std::string> args;
    bool endsFirst;
};

// Lets gtest print a case by its name when it reports a failure, instead of dumping the struct's
// bytes.
void PrintTo(const SecondStart& c, std::ostream* out) {
    *out << c.name;
}

class SecondStartTest : public ::testing::TestWithParam<SecondStart> {};

TEST_P(SecondStartTest, HandsOverItsParametersAndEnds) {
    RunningHost host;
    // Counts the kAnotherInstance records already in the log, so that the check below needs
    // exactly one new record from this second start, whatever the first start logged.
    const int before = CountMessages(ReadLogRecords(host.Box().LogDir()), kAnotherInstance);
    const auto second = host.Box().Run(GetParam().args);
    EXPECT_EQ(second.code, 0) << second.output;
    EXPECT_EQ(CountMessages(ReadLogRecords(host.Box().LogDir()), kAnotherInstance), before + 1);
    // Going by the cases, only a lower-case "exit" ends the first instance, alone or after
    // "--headless"; "EXIT" and "exit" after another argument do not end it.
    if (GetParam().endsFirst) {
        EXPECT_EQ(host.Process().WaitExit(Scaled(10s)), 0) << host.Describe();
        ExpectOrderlyEnd(host);
    } else {
        // The running instance looks at handed-over parameters every 500 ms.
        std::this_thread::sleep_for(1500ms);
        EXPECT_TRUE(host.Process().Running());
        EXPECT_TRUE(host.Answers());
    }
}

// The last argument names each instantiated test after its case's name field instead of an index.
INSTANTIATE_TEST_SUITE_P(
    Lifecycle, SecondStartTest,
    ::testing::Values(
        SecondStart{.name = "NoParameters", .args = {}, .endsFirst = false},
        SecondStart{.name = "HeadlessNoParameters", .args = {"--headless"}, .endsFirst = false},
        SecondStart{.name = "UpperCaseExit", .args = {"EXIT"}, .endsFirst = false},
        SecondStart{.name = "ExitNotFirst", .args = {"other", "exit"}, .endsFirst = false},
        SecondStart{.name = "Exit", .args = {"exit"}, .endsFirst = true},
        SecondStart{.name = "HeadlessExit", .args = {"--headless", "exit"}, .endsFirst = true}),
    [](const auto& info) { return std::string(info.param.name); });

// With a display the main thread runs the widget set's loop: the program serves, takes a later
// start's "exit" and ends in the same order as headless.
TEST(Lifecycle, WithADisplayTheProgramRunsTheDesktopLoopAndEndsInOrder) {
    if (kThreadSanitizer) GTEST_SKIP() << "Qt is not instrumented for ThreadSanitizer";
    if (WindowsHost())
        GTEST_SKIP() << "the Windows build has no windows yet: it runs headless only";
    RunningHost::Options options;
    options.args = {};
    // The offscreen Qt platform gives the program a display with no X server, so it runs the
    // widget set's loop instead of the headless path.
    options.prepare = [](Sandbox& box) { box.SetEnv("QT_QPA_PLATFORM", "offscreen"); };
    RunningHost host(options);
    EXPECT_TRUE(host.Answers());
    const auto second = host.Box().Run({"exit"});
    EXPECT_EQ(second.code, 0) << second.output;
    EXPECT_EQ(host.Process().WaitExit(Scaled(10s)), 0) << host.Describe();
    ExpectOrderlyEnd(host);
}

TEST(Lifecycle, StopRouteEndsTheProgramOnlyForATrustedPage) {
    RunningHost host;
    // A stop request from an untrusted Origin must get 403. The 500 ms pause gives a stop that was
    // wrongly accepted time to take effect before the process is checked.
    const auto refused = ParseReply(
        Exchange(host.HttpPort(),
                 Request("POST", "/sapi/v1/stop", {"Origin: https://evil.example"}), Scaled(5s))
            .bytes);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(host.Process().Running());
    ASSERT_TRUE(host.Answers());

    // With kTrustedOrigin the same route answers 200 with an empty body and Content-length 0; the
    // process must then exit with code 0 and leave the orderly log sequence.
    const auto stopped = ParseReply(
        Exchange(host.HttpPort(),
                 Request("POST", "/sapi/v1/stop", {std::string("Origin: ") + kTrustedOrigin}),
                 Scaled(5s))
            .bytes);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->status, 200);
    EXPECT_EQ(stopped->body, "");
    EXPECT_EQ(stopped->Header("Content-length"), "0");
    EXPECT_EQ(host.Process().WaitExit(Scaled(10s)), 0) << host.Describe();
    ExpectOrderlyEnd(host);
}

class SignalTest : public ::testing::TestWithParam<int> {};

TEST_P(SignalTest, EndsTheProgramInOrder) {
    // Under Windows only OrderlyEndSignal() is tried; the other signal is skipped.
    if (WindowsHost() && GetParam() != OrderlyEndSignal())
        GTEST_SKIP() << "Windows has no SIGTERM: Wine ends a program at it without telling it, and "
                        "Ctrl+C (SIGINT here) is the console's way to ask for an orderly end";
    RunningHost host;
    host.Process().Signal(GetParam());
    EXPECT_EQ(host.Process().WaitExit(Scaled(10s)), 0) << host.Describe();
    ExpectOrderlyEnd(host);
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, SignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                             // Names the instances SIGTERM or SIGINT instead of their signal
                             // numbers.
                             return info.param == SIGTERM ? "SIGTERM" : "SIGINT";
                         });

// Program end with a connection that has not sent its request yet: the end waits for that
// connection's thread (it must not run on into a host that is gone) and completes as soon as the
// peer goes away.
TEST(Lifecycle, ProgramEndWithAnIdleConnectionEndsCleanly) {
    RunningHost host;
    // The socket never sends anything, so one connection thread stays waiting for its request
    // line.
    Fd idle = ConnectLoopback(host.HttpPort(), 5s);
    ASSERT_TRUE(idle.Valid());
    std::this_thread::sleep_for(300ms);  // accepted and waiting for its request line
    host.Process().Signal(OrderlyEndSignal());
    std::this_thread::sleep_for(1s);
    // A process still running one second after the signal shows the end is waiting for the idle
    // connection's thread. Closing the socket must then let it exit within 5 s, and only in that
    // case is the thread-cleanup record required.
    const bool waited = host.Process().Running();
    idle.Reset();
    EXPECT_EQ(host.Process().WaitExit(Scaled(5s)), 0) << host.Describe();
    if (waited) {
        EXPECT_GE(
            FindMessage(ReadLogRecords(host.Box().LogDir()), "Server threads cleanup: 1 threads."),
            0)
            << "the end waited for a connection thread it did not log";
    }
    ExpectOrderlyEnd(host);
}

TEST(Lifecycle, TlsTemporaryFilesArePrivateComeBackWhenDeletedAndGoAtTheEnd) {
    RunningHost host;
    const auto folders = TlsFolders(host.Box());
    // Exactly one TLS folder is expected; on failure the whole temporary folder listing is
    // printed.
    ASSERT_EQ(folders.size(), 1u) << ::testing::PrintToString(ListDir(host.Box().Tmp()));
    // Under Wine the modes say nothing: the owner-only DACL is tested on the Windows layer.
    if (!WindowsHost()) {
        EXPECT_EQ(Mode(folders[0]), 0700u);
    }
    // File names are TMP, then exactly five digits, then .tmp, for example TMP01234.tmp.
    const std::regex tempName(R"(TMP\d{5}\.tmp)");
    const auto files = ListDir(folders[0]);
    ASSERT_EQ(files.size(), 3u) << ::testing::PrintToString(files);
    for (const auto& name : files) {
        EXPECT_TRUE(std::regex_match(name, tempName)) << name;
        if (!WindowsHost()) {
            EXPECT_EQ(Mode(folders[0] + "/" + name), 0600u) << name;
        }
    }

    // Someone's clean-up removes them while the program runs: the next HTTPS client is served
    // from a new set.
    const int prepared = CountMessages(ReadLogRecords(host.Box().LogDir()), "SSL data prepared!");
    for (const auto& name : files) fs::remove(folders[0] + "/" + name);
    const TlsReply tls = TlsExchange(host.HttpsPort(), host.Box().CaFile(),
                                     TrustedGet("/api/v1/version"), Scaled(10s));
    ASSERT_TRUE(tls.handshake) << tls.error << "\n" << host.Describe();
    auto reply = ParseReply(tls.bytes);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(CountMessages(ReadLogRecords(host.Box().LogDir()), "SSL data prepared!"),
              prepared + 1);
    // Counts the files across every TLS folder, since the new set may lie in a folder other than
    // the first; three are expected, as at startup.
    size_t present = 0;
    for (const auto& folder : TlsFolders(host.Box())) present += ListDir(folder).size();
    EXPECT_EQ(present, 3u);

    // The orderly end includes clearing temporary files, so TMPDIR must be empty afterwards, the
    // recreated set included.
    EXPECT_EQ(host.Process().Terminate(), 0) << host.Describe();
    ExpectOrderlyEnd(host);
}

TEST(Lifecycle, CaExportLeavesTheRunningProgramAlone) {
    RunningHost host;
    const std::string again = host.Box().Root() + "/again.pem";
    const auto run = host.Box().Run({"--export-ca", again});
    EXPECT_EQ(run.code, 0) << run.output;
    // Byte equality with the running program's CA file shows that the export wrote the existing CA
    // instead of making a new one.
    EXPECT_EQ(ReadFile(again), ReadFile(host.Box().CaFile())) << "the same CA, not a new one";
    EXPECT_TRUE(host.Process().Running());
    EXPECT_TRUE(host.Answers());
}

TEST(Lifecycle, CaExportThatCannotWriteFailsWithAMessage) {
    Sandbox box;
    // Two targets that cannot be written: a file inside a folder that does not exist, and the
    // sandbox root, which is a directory. Each must give a nonzero exit code and some output.
    for (const std::string& target : {box.Root() + "/missing/ca.pem", box.Root()}) {
        SCOPED_TRACE(target);
        const auto run = box.Run({"--export-ca", target});
        EXPECT_NE(run.code, 0);
        EXPECT_NE(run.output, "") << "a failure must say why";
    }
}

TEST(Lifecycle, NoLogSectionWritesNoLogAnywhere) {
    RunningHost::Options options;
    // With logging off, the log folder must not exist after the run and the temporary folder must
    // be empty, so not even an error file may be written.
    options.log = false;
    RunningHost host(options);
    EXPECT_EQ(host.Process().Terminate(), 0) << host.Describe();
    EXPECT_FALSE(fs::exists(host.Box().LogDir()));
    EXPECT_EQ(ListDir(host.Box().Tmp()), std::vector<std::string>{})
        << "no error file, no leftovers";
}

}  // namespace
}  // namespace e2e
