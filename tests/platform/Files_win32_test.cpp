// Files the host keeps to its user on Windows: who owns what the layer creates and who else may
// use it, what the log opening refuses, and the helper program run with its time limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "WinTestSupport.h"
#include "platform/File.h"
#include "platform/LogFiles.h"
#include "platform/PrivateFiles.h"
#include "platform/win32/WinToken.h"

namespace nelvo::platform {
namespace {

using test::RightsOf;
using test::WinTempDir;
using Clock = std::chrono::steady_clock;

// The well-known SID of the local system account, the only grantee other than the current user
// that ExpectOwnerOnly accepts.
constexpr char kSystem[] = "S-1-5-18";

// The path must be readable for its rights, owned by the current user and, outside Wine, cut off
// from inheriting its parent's rights. Every grant must go to the user or to the system, and at
// least one grant must let the user write data.
void ExpectOwnerOnly(const std::string& path, const std::string& what) {
    const test::TRights rights = RightsOf(path);
    ASSERT_TRUE(rights.read) << what;
    EXPECT_EQ(rights.owner, win::CurrentUserSid()) << what;
    // Wine does not keep the protection flag.
    if (!test::UnderWine()) {
        EXPECT_TRUE(rights.isProtected) << what << ": rights inherited from the folder above";
    }
    bool user = false;
    for (const auto& [sid, mask] : rights.grants) {
        EXPECT_TRUE(sid == win::CurrentUserSid() || sid == kSystem) << what << " grants " << sid;
        // One grant carrying FILE_WRITE_DATA is enough; the loop keeps going to check every other
        // grant's holder.
        user = user || (sid == win::CurrentUserSid() && (mask & FILE_WRITE_DATA) != 0);
    }
    EXPECT_TRUE(user) << what << ": the user cannot write it";
}

// Reads at most 1 MiB. An unreadable file yields a marker text that matches no expected content,
// so it shows up in the failure message.
std::string Read(const std::string& path) {
    return ReadWholeFile(path, 1 << 20).value_or("<unreadable>");
}

// Makes an ordinary file with the File layer, used to set up names without private rights. It is
// true only if both the open and the write succeed.
bool Write(const std::string& path, const std::string& text) {
    File file;
    return file.Open(path, File::Mode::Create) && file.Write(text);
}

// Each case creates one entry with one call and returns its path, or an empty string on failure.
// Each entry must be the user's alone from the moment it exists, not only after a later fix.
TEST(PrivateFilesWinTest, WhatTheLayerCreatesIsTheUsersAloneFromTheStart) {
    WinTempDir dir;
    struct Case {
        const char* what;
        std::function<std::string()> make;  // the path made, empty on failure
    };
    const Case cases[] = {
        {"CreatePrivateFile",
         [&] {
             // Created is the only result that counts; Exists would mean the case found an old
             // file.
             return CreatePrivateFile(dir / "a.key", "x") == CreateResult::Created ? dir / "a.key"
                                                                                   : "";
         }},
        {"OpenNewPrivateFile",
         [&] {
             return OpenNewPrivateFile(dir / "setup.exe", true).Valid() ? dir / "setup.exe" : "";
         }},
        {"WritePrivateFileAtomic",
         [&] { return WritePrivateFileAtomic(dir / "b.pem", "x") ? dir / "b.pem" : ""; }},
        {"MakePrivateFolder", [&] { return MakePrivateFolder(dir / "tls") ? dir / "tls" : ""; }},
        {"MakeTempFolder", [&] { return MakeTempFolder(dir.Path(), "nelvo-tls-"); }},
        {"a log file",
         [&] {
             return OpenLogFile(dir / "logs\\host.log", File::Mode::Append) ? dir / "logs\\host.log"
                                                                            : "";
         }},
        {"a folder the log opening made", [&] { return dir / "logs"; }},
        {"FileLock's file", [&] { return FileLock(dir / ".lock").Locked() ? dir / ".lock" : ""; }},
    };
    for (const Case& c : cases) {
        const std::string path = c.make();
        ASSERT_FALSE(path.empty()) << c.what << ": " << LastErrorMessage();
        ExpectOwnerOnly(path, c.what);
    }
}

// Creating calls fail on an existing name and leave its text alone. The atomic writer is the one
// call that replaces a file, and the result is owner-only even though the old file was made
// without private rights.
TEST(PrivateFilesWinTest, NewFilesNeverTakeOverAName) {
    WinTempDir dir;
    ASSERT_TRUE(Write(dir / "taken", "old"));
    EXPECT_EQ(CreatePrivateFile(dir / "taken", "new"), CreateResult::Exists);
    EXPECT_FALSE(OpenNewPrivateFile(dir / "taken", false).Valid());
    // The failure is reported through the thread's last error as "file exists".
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_EQ(Read(dir / "taken"), "old");
    // The atomic writer replaces the whole text, and leaves no staging file behind.
    ASSERT_TRUE(WritePrivateFileAtomic(dir / "taken", "new"));
    EXPECT_EQ(Read(dir / "taken"), "new");
    EXPECT_FALSE(EntryExists(dir / "taken.new"));
    ExpectOwnerOnly(dir / "taken", "a replaced file");
}

// A folder made with default rights and then opened to everyone is not private; MakePrivateFolder
// on that existing folder tightens it, after which it passes.
TEST(PrivateFilesWinTest, AFolderOthersCouldUseIsClosedAndThenCountsAsPrivate) {
    WinTempDir dir;
    const std::string folder = dir / "shared";
    ASSERT_TRUE(::CreateDirectoryW(win::Widen(folder).c_str(), nullptr));
    ASSERT_TRUE(test::OpenToEveryone(folder));
    EXPECT_FALSE(IsPrivateEntry(folder, true));
    ASSERT_TRUE(MakePrivateFolder(folder));
    EXPECT_TRUE(IsPrivateEntry(folder, true));
    // Wine turns the new rights into a Unix mode that still lets others read.
    if (!test::UnderWine()) ExpectOwnerOnly(folder, "a tightened folder");
}

// An entry is private only if it exists, is of the kind asked for, and is closed to others. For
// example, the folder fails when asked for as a file, and the file opened to everyone fails.
TEST(PrivateFilesWinTest, PrivateEntryIsTheRightKindOfThisUsersClosedToOthers) {
    WinTempDir dir;
    ASSERT_TRUE(MakePrivateFolder(dir / "folder"));
    ASSERT_EQ(CreatePrivateFile(dir / "file", "x"), CreateResult::Created);
    ASSERT_EQ(CreatePrivateFile(dir / "open", "x"), CreateResult::Created);
    ASSERT_TRUE(test::OpenToEveryone(dir / "open"));
    struct Case {
        std::string path;
        bool folder;
        bool expected;
    };
    const Case cases[] = {
        {dir / "folder", true, true}, {dir / "folder", false, false},
        {dir / "file", false, true},  {dir / "file", true, false},
        {dir / "open", false, false}, {dir / "missing", false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsPrivateEntry(c.path, c.folder), c.expected) << c.path << " " << c.folder;
    EXPECT_TRUE(EntryExists(dir / "file"));
    EXPECT_FALSE(EntryExists(dir / "missing"));
}

// The second holder's constructor waits instead of failing: it is not locked 300 ms later, but
// once the first lock is destroyed and the thread is joined it reports Locked.
TEST(PrivateFilesWinTest, AFileLockHoldsAnotherHolderOffUntilItEnds) {
    WinTempDir dir;
    auto first = std::make_unique<FileLock>(dir / ".lock");
    ASSERT_TRUE(first->Locked()) << first->Error();
    std::atomic<bool> taken{false};
    std::thread second([&] {
        FileLock lock(dir / ".lock");
        taken = lock.Locked();
    });
    // Gives the second thread time to reach its attempt before the test checks that it has not
    // taken the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(taken) << "two holders at once";
    first.reset();
    second.join();
    EXPECT_TRUE(taken);
}

// The full path of a program in the system folder, so the tests do not depend on the search path.
std::string SystemProgram(const char* name) {
    wchar_t folder[MAX_PATH] = {};
    ::GetSystemDirectoryW(folder, MAX_PATH);
    return win::Narrow(folder) + "\\" + name;
}

// Output includes standard error. A nonzero exit code or a missing program gives ok false. A
// program that outlives its limit is stopped, and the output says so.
TEST(RunProgramWinTest, OutputExitCodeAndTheTimeLimit) {
    const std::string cmd = SystemProgram("cmd.exe");
    struct Case {
        const char* what;
        std::string program;
        std::vector<std::string> args;
        int timeoutMs;
        bool ok;
        // An empty expected part always matches, since find("") returns 0; those cases check only
        // ok.
        const char* output;  // a part of what it printed
    };
    const Case cases[] = {
        {"prints and succeeds", cmd, {"/c", "echo", "hello world"}, 10000, true, "hello world"},
        {"a standard error line is kept too", cmd, {"/c", "echo oops 1>&2"}, 10000, true, "oops"},
        {"fails with its code", cmd, {"/c", "exit 3"}, 10000, false, ""},
        {"does not exist", "C:\\nowhere\\none.exe", {}, 10000, false, ""},
        {"runs too long",
         cmd,
         {"/c", "for /l %i in (1,1,1000000000) do @rem"},
         300,
         false,
         "did not end within 300 ms"},
    };
    for (const Case& c : cases) {
        const auto start = Clock::now();
        const RunResult result = RunProgram(c.program, c.args, c.timeoutMs);
        EXPECT_EQ(result.ok, c.ok) << c.what << ": " << result.output;
        EXPECT_NE(result.output.find(c.output), std::string::npos)
            << c.what << ": " << result.output;
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(8)) << c.what;
    }
}

// --- log files -------------------------------------------------------------------------------

TEST(LogFilesWinTest, WhatTheOpeningRefusesAndWhatItTakes) {
    WinTempDir dir;
    ASSERT_TRUE(MakePrivateFolder(dir / "ok"));
    ASSERT_TRUE(Write(dir / "ok\\mine.log", "mine"));
    ASSERT_TRUE(::CreateHardLinkW(win::Widen(dir / "ok\\second.log").c_str(),
                                  win::Widen(dir / "ok\\mine.log").c_str(), nullptr));
    ASSERT_TRUE(MakePrivateFolder(dir / "open"));
    ASSERT_TRUE(test::OpenToEveryone(dir / "open"));
    ASSERT_TRUE(MakePrivateFolder(dir / "ok\\folder.log"));
    using Kind = LogFileError::Kind;
    struct Case {
        const char* what;
        std::string path;
        File::Mode mode;
        Kind kind;  // None: opened
    };
    const Case cases[] = {
        {"a new file in folders still to be made", dir / "new\\deeper\\a.log", File::Mode::Append,
         Kind::None},
        {"a relative part resolved", dir / "new\\..\\ok\\b.log", File::Mode::Create, Kind::None},
        {"a folder that others may write to", dir / "open\\a.log", File::Mode::Append,
         Kind::Refused},
        {"a file with a second name", dir / "ok\\second.log", File::Mode::Append, Kind::Refused},
        {"a folder under the file's name", dir / "ok\\folder.log", File::Mode::Append, Kind::File},
        {"an existing file only, and it is missing", dir / "gone\\a.log", File::Mode::Write,
         Kind::File},
        {"reading is no writing mode", dir / "ok\\c.log", File::Mode::Read, Kind::File},
    };
    for (const Case& c : cases) {
        auto opened = OpenLogFile(c.path, c.mode);
        if (c.kind == Kind::None) {
            EXPECT_TRUE(opened.Ok()) << c.what << ": " << opened.Error().text;
        } else {
            ASSERT_FALSE(opened.Ok()) << c.what;
            EXPECT_EQ(opened.Error().kind, c.kind) << c.what << ": " << opened.Error().text;
        }
    }
    EXPECT_FALSE(EntryExists(dir / "gone")) << "an opening of an existing file made a folder";
    // The refused file was not emptied by a Create that came before the checks.
    EXPECT_FALSE(OpenLogFile(dir / "ok\\second.log", File::Mode::Create).Ok());
    // mine.log and second.log are one file, so this shows the refused Create did not empty it.
    EXPECT_EQ(Read(dir / "ok\\mine.log"), "mine");
}

// A link at the log's name is refused. Its target keeps its text, and the link itself counts as an
// empty log.
TEST(LogFilesWinTest, ALinkInPlaceOfTheFileIsRefused) {
    WinTempDir dir;
    ASSERT_TRUE(MakePrivateFolder(dir / "ok"));
    ASSERT_TRUE(Write(dir / "target.txt", "keep"));
    // The attribute check makes sure the link really exists before the test relies on it;
    // otherwise the test is skipped.
    if (!::CreateSymbolicLinkW(win::Widen(dir / "ok\\a.log").c_str(),
                               win::Widen(dir / "target.txt").c_str(),
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
        ::GetFileAttributesW(win::Widen(dir / "ok\\a.log").c_str()) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "this account or system cannot make symbolic links";
    auto opened = OpenLogFile(dir / "ok\\a.log", File::Mode::Create);
    ASSERT_FALSE(opened.Ok());
    EXPECT_EQ(opened.Error().kind, LogFileError::Kind::Refused) << opened.Error().text;
    EXPECT_EQ(Read(dir / "target.txt"), "keep");
    EXPECT_TRUE(IsEmptyLogFile(dir / "ok\\a.log", "\xEF\xBB\xBF"));
}

// A plain File opened for append while the log file is open also writes to the end, and each of
// the log's writes then goes after it: "one two three", not an overwrite.
TEST(LogFilesWinTest, AppendGoesToTheEndWhoeverElseWritesAndOthersMayRead) {
    WinTempDir dir;
    auto first = OpenLogFile(dir / "a.log", File::Mode::Append);
    ASSERT_TRUE(first.Ok()) << first.Error().text;
    ASSERT_TRUE(first->Write("one "));
    {
        File other;
        ASSERT_TRUE(other.Open(dir / "a.log", File::Mode::Append)) << LastErrorMessage();
        ASSERT_TRUE(other.Write("two "));
    }
    ASSERT_TRUE(first->Write("three"));
    EXPECT_EQ(Read(dir / "a.log"), "one two three");
    // Create empties the file, after its checks.
    auto again = OpenLogFile(dir / "a.log", File::Mode::Create);
    ASSERT_TRUE(again.Ok()) << again.Error().text;
    EXPECT_EQ(Read(dir / "a.log"), "");
}

// Empty means there is nothing to keep: a missing name, a folder, an empty file or one holding
// only the mark. Any byte after the mark, or text with no mark at all, counts as content.
TEST(LogFilesWinTest, EmptyMeansNothingWorthKeeping) {
    WinTempDir dir;
    const std::string bom = "\xEF\xBB\xBF";
    ASSERT_TRUE(Write(dir / "empty", ""));
    ASSERT_TRUE(Write(dir / "bom", bom));
    ASSERT_TRUE(Write(dir / "text", bom + "x"));
    ASSERT_TRUE(Write(dir / "other", "abc"));
    ASSERT_TRUE(MakePrivateFolder(dir / "folder"));
    struct Case {
        std::string path;
        bool empty;
    };
    const Case cases[] = {
        {dir / "missing", true}, {dir / "empty", true},  {dir / "bom", true},
        {dir / "text", false},   {dir / "other", false}, {dir / "folder", true},
    };
    for (const Case& c : cases) EXPECT_EQ(IsEmptyLogFile(c.path, bom), c.empty) << c.path;
}

}  // namespace
}  // namespace nelvo::platform
