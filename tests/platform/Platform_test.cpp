/*
 * Tests of the Linux side of the platform layer, each run against the real system. Windows names
 * such as AppData, LOCALAPPDATA and Temp are looked up through GetEnvironmentValue and mapped to
 * Linux places, and %NAME% text is expanded with ExpandEnvironmentText. Further tests cover module
 * and process paths, facts about the machine, folder creation, file open modes and listings,
 * memory region protection, and RunProgram with its time limit. The tests share the process
 * environment and current folder, which ScopedEnv and TempDir set up per test, so the cases within
 * a test run in the order written.
 */
#include "platform/Platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/File.h"
#include "platform/PrivateFiles.h"
#include "support/TempDir.h"

namespace nelvo::platform {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::WriteFile;

// A name with no exact match is looked up ignoring case, so NELVOMIXEDCASE finds NelvoMixedCase;
// an empty name and an unset name both give nullopt rather than an empty string.
TEST(EnvironmentTest, LooksUpExactlyThenIgnoringCaseThenTheFolderMapping) {
    ScopedEnv mixed("NelvoMixedCase", "value");
    EXPECT_EQ(GetEnvironmentValue("NelvoMixedCase"), "value");
    EXPECT_EQ(GetEnvironmentValue("NELVOMIXEDCASE"), "value");
    EXPECT_EQ(GetEnvironmentValue(""), std::nullopt);
    EXPECT_EQ(GetEnvironmentValue("NelvoSurelyUnset"), std::nullopt);
}

TEST(EnvironmentTest, WindowsFoldersMapToTheirLinuxPlaces) {
    ScopedEnv home("HOME", "/home/u");
    // A nullptr value leaves the variable unset, so AppData and LOCALAPPDATA can only come from
    // the mapping.
    ScopedEnv appData("AppData", nullptr), localAppData("LOCALAPPDATA", nullptr);
    {
        // With the XDG variables unset too, the mapping builds on HOME: HOME=/home/u gives
        // /home/u/.config for AppData and /home/u/.local/share for LOCALAPPDATA.
        ScopedEnv xdgConfig("XDG_CONFIG_HOME", nullptr), xdgData("XDG_DATA_HOME", nullptr);
        EXPECT_EQ(GetEnvironmentValue("AppData"), "/home/u/.config");
        EXPECT_EQ(GetEnvironmentValue("LOCALAPPDATA"), "/home/u/.local/share");
    }
    // Once XDG_CONFIG_HOME and XDG_DATA_HOME are set they win over HOME, and the Windows names
    // still match in any case ("appdata", "LocalAppData").
    ScopedEnv xdgConfig("XDG_CONFIG_HOME", "/cfg"), xdgData("XDG_DATA_HOME", "/data");
    EXPECT_EQ(GetEnvironmentValue("appdata"), "/cfg");
    EXPECT_EQ(GetEnvironmentValue("LocalAppData"), "/data");
}

// %Temp% is a folder of the user's own, as on Windows: a folder others may write to (the shared
// /tmp above all) would let another account take our folder names first.
TEST(EnvironmentTest, TempIsAlwaysAFolderOfTheUsersOwn) {
    TempDir dir;
    const std::string own = dir / "own";
    const std::string open = dir / "open";
    const std::string link = dir / "link";
    const std::string runtime = dir / "runtime";
    const std::string missing = dir / "missing";
    const std::string ownSlash = own + "/";
    // Made with mode 0700, so these belong to the test's own account and no one else can write to
    // them.
    for (const std::string& folder : {own, open, runtime})
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // 01777 is world-writable with the sticky bit, as /tmp is; such a folder must be passed over.
    ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
    // A link to a folder of our own must also be passed over, as the "a link" case shows by
    // expecting runtime.
    ASSERT_EQ(::symlink(own.c_str(), link.c_str()), 0);
    const std::string cache = dir / "cache";
    // Each case sets TEMP and TMP both to temp, and TMPDIR and XDG_RUNTIME_DIR as given. The cases
    // show the order of preference: TEMP, then TMPDIR, then XDG_RUNTIME_DIR, then a "nelvo-temp"
    // folder made under XDG_CACHE_HOME.
    struct Case {
        const char* what;
        const char* temp;    // TEMP; nullptr: not set
        const char* tmpdir;  // TMPDIR
        const char* runtime;
        std::string expected;
    } cases[] = {
        {"TMPDIR of ours", nullptr, own.c_str(), nullptr, own},
        {"TEMP before TMPDIR", own.c_str(), "/tmp", nullptr, own},
        {"trailing slash", nullptr, ownSlash.c_str(), nullptr, own},
        {"the shared /tmp", nullptr, "/tmp", runtime.c_str(), runtime},
        {"a folder others may write to", open.c_str(), open.c_str(), runtime.c_str(), runtime},
        {"a link to a folder of ours", nullptr, link.c_str(), runtime.c_str(), runtime},
        {"a relative name", nullptr, "tmp", runtime.c_str(), runtime},
        {"a missing one is made", nullptr, missing.c_str(), nullptr, missing},
        {"nothing usable: the cache folder", nullptr, "/tmp", "/tmp", cache + "/nelvo-temp"},
    };
    ScopedEnv xdgCache("XDG_CACHE_HOME", cache.c_str());
    // The cache folder must exist, with mode 0700, before the last case, which expects nelvo-temp
    // to be made inside it.
    ASSERT_EQ(::mkdir(cache.c_str(), 0700), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv temp("TEMP", c.temp), tmp("TMP", c.temp), tmpdir("TMPDIR", c.tmpdir);
        ScopedEnv xdgRuntime("XDG_RUNTIME_DIR", c.runtime);
        // Temp and TMP must name the same folder in every case.
        EXPECT_EQ(GetEnvironmentValue("Temp"), c.expected);
        EXPECT_EQ(GetEnvironmentValue("TMP"), c.expected);
        struct stat info {};
        // lstat, not stat, so a link chosen as the result would show up as not being a folder;
        // st_mode & 022 must be zero, meaning neither group nor others may write.
        ASSERT_EQ(::lstat(c.expected.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 022, 0u);
    }
}

// A set %NAME% is replaced; anything that does not resolve stays as written, percent signs
// included. For "%NELVO_UNSET%NELVO_A%" the first pair is kept as "%NELVO_UNSET", and its closing
// % then opens "%NELVO_A%", which gives "x"; "%%" names nothing and "50%" has no closing sign, so
// both are kept.
TEST(EnvironmentTest, ExpansionKeepsWhatDoesNotResolve) {
    ScopedEnv a("NELVO_A", "x"), unset("NELVO_UNSET", nullptr);
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"%NELVO_A%/y", "x/y"},
        {"%NELVO_UNSET%", "%NELVO_UNSET%"},
        {"%NELVO_UNSET%NELVO_A%", "%NELVO_UNSETx"},
        {"%%", "%%"},
        {"50%", "50%"},
        {"%NELVO_A%%NELVO_A%", "xx"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ExpandEnvironmentText(c.text), c.expected) << c.text;
}

TEST(ModulesTest, ProgramAndLoadedModules) {
    const std::string exe = ExeFilePath();
    EXPECT_TRUE(exe.ends_with("/platform_tests")) << exe;
    // An address inside the executable, here a function's, must resolve to the same path that
    // ExeFilePath gives.
    EXPECT_EQ(ModuleFilePath(reinterpret_cast<const void*>(&ExeFilePath)), exe);
    const std::string libc = LoadedModulePath("libc.so.6");
    EXPECT_FALSE(libc.empty());
    // The system's own names end in ".dll"; they find the shared object of the same name.
    EXPECT_EQ(LoadedModulePath("libc.dll"), libc);
    // Both "libc.dll" and "libc.so" find the loaded libc.so.6; a name with nothing loaded behind
    // it gives an empty string.
    EXPECT_EQ(LoadedModulePath("libc.so"), libc);
    EXPECT_EQ(LoadedModulePath("libnothing.dll"), "");
    EXPECT_NE(ProgramModuleHandle(), 0u);
}

TEST(MachineTest, FactsOfThisMachine) {
    EXPECT_FALSE(ComputerName().empty());
    EXPECT_EQ(CurrentProcessId(), getpid());
    std::uint64_t other = 0;
    // The thread is joined before other is read, so the value is complete, and it must differ from
    // this thread's id.
    std::thread([&] { other = CurrentThreadId(); }).join();
    EXPECT_NE(other, CurrentThreadId());
    const OsFacts facts = ReadOsFacts();
    EXPECT_EQ(facts.kernelName, "Linux");
    EXPECT_FALSE(facts.kernelRelease.empty());
}

// ForceDirectories makes the missing parents, succeeds again when everything already exists, and
// fails when a file stands where a folder is needed or when the path is empty; FileExists is false
// for a folder.
TEST(FilesTest, FoldersAreCreatedWithTheirParentsUnlessAFileIsInTheWay) {
    TempDir dir;
    EXPECT_TRUE(ForceDirectories(dir / "a/b/c"));
    EXPECT_TRUE(DirectoryExists(dir / "a/b/c"));
    EXPECT_TRUE(ForceDirectories(dir / "a/b/c"));
    WriteFile(dir / "file", "x");
    EXPECT_FALSE(ForceDirectories(dir / "file/sub"));
    EXPECT_TRUE(FileExists(dir / "file"));
    EXPECT_FALSE(FileExists(dir / "a"));
    EXPECT_FALSE(ForceDirectories(""));
}

TEST(FilesTest, OpenModesAndAFolderThatIsNoFile) {
    TempDir dir;
    File f;
    // Read and Write both need the file to exist already, and a folder cannot be opened as a file.
    EXPECT_FALSE(f.Open(dir / "missing", File::Mode::Read));
    EXPECT_FALSE(f.Open(dir / "missing", File::Mode::Write));
    EXPECT_FALSE(f.Open(dir.Path(), File::Mode::Read));
    ASSERT_TRUE(f.Open(dir / "x", File::Mode::Create));
    EXPECT_TRUE(f.Write("abc"));
    ASSERT_TRUE(f.Open(dir / "x", File::Mode::Append));
    EXPECT_TRUE(f.Write("def"));
    // Write mode keeps the contents and writes from the start: "X" over "abcdef" gives "Xbcdef".
    ASSERT_TRUE(f.Open(dir / "x", File::Mode::Write));
    EXPECT_TRUE(f.Write("X"));
    f.Close();
    EXPECT_EQ(ReadWholeFile(dir / "x", 100), "Xbcdef");
    // The limit is a byte count: 6 bytes fit in 100, but not in 5, which gives nullopt instead of
    // a cut text.
    EXPECT_EQ(ReadWholeFile(dir / "x", 5), std::nullopt);  // larger than allowed
}

TEST(FilesTest, ListsEntriesWithoutDotsAndMarksLinks) {
    TempDir dir;
    WriteFile(dir / "f", "x");
    ForceDirectories(dir / "d");
    symlink((dir / "d").c_str(), (dir / "l").c_str());
    auto entries = ListDirectory(dir.Path());
    // ListDirectory promises no order, so the names are sorted before checking.
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "d");
    EXPECT_TRUE(entries[0].isDirectory && !entries[0].isLink);
    EXPECT_EQ(entries[1].name, "f");
    EXPECT_FALSE(entries[1].isDirectory);
    EXPECT_EQ(entries[2].name, "l");
    // A link to a folder counts as a folder and is also marked as a link, so callers that walk a
    // tree can choose not to follow it.
    EXPECT_TRUE(entries[2].isDirectory && entries[2].isLink);
    EXPECT_TRUE(ListDirectory(dir / "missing").empty());
}

TEST(ProcessTest, SnapshotHoldsThisProcess) {
    const auto processes = ProcessSnapshot();
    EXPECT_TRUE(std::any_of(processes.begin(), processes.end(),
                            [](const ProcessEntry& p) { return p.pid == getpid(); }));
    EXPECT_EQ(ProcessImagePath(getpid()), ExeFilePath());
    // An invalid pid gives an empty path rather than an error.
    EXPECT_EQ(ProcessImagePath(-1), "");
}

TEST(MemoryTest, RegionsCarryTheirProtection) {
    static const char kConstant[] = "constant";
    int onStack = 0;
    const auto code = QueryMemoryRegion(reinterpret_cast<std::uintptr_t>(&ExeFilePath));
    const auto data = QueryMemoryRegion(reinterpret_cast<std::uintptr_t>(&onStack));
    const auto rodata = QueryMemoryRegion(reinterpret_cast<std::uintptr_t>(kConstant));
    ASSERT_TRUE(code && data && rodata);
    // Function code is execute-read, the stack is read-write, and a static const array is
    // read-only; address 0 belongs to no region and gives nullopt.
    EXPECT_EQ(code->protection, MemExecuteRead);
    EXPECT_EQ(data->protection, MemReadWrite);
    EXPECT_EQ(rodata->protection, MemReadOnly);
    EXPECT_EQ(QueryMemoryRegion(0), std::nullopt);
}

}  // namespace
}  // namespace nelvo::platform

namespace nelvo::platform {
namespace {

// Outside tools get the user's files: each run ends with its answer or, past its time, stopped.
TEST(RunProgramTest, AnswersOrStopsInTime) {
    struct Case {
        const char* name;
        const char* script;
        int timeoutMs;
        bool ok;
        const char* output;  // a part of what it printed
    };
    const Case cases[] = {
        {"both streams", "echo out; echo err >&2", 5000, true, "out\nerr\n"},
        {"a failure", "echo no; exit 3", 5000, false, "no\n"},
        {"standard input is empty", "read line || echo eof", 5000, true, "eof"},
        {"runs too long", "echo begun; exec sleep 30", 200, false, "did not end within 200 ms"},
        {"ended, a child holds the output", "sleep 3 & echo parent", 300, true, "parent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        // Each case runs /bin/sh -c with its own limit. The output holds both streams in the order
        // written, a nonzero exit gives ok false, and standard input is at its end at once, so
        // read fails and "eof" is printed. Past the limit the run ends with ok false and a message
        // naming the limit.
        const RunResult result = RunProgram("/bin/sh", {"-c", c.script}, c.timeoutMs);
        // Every case, even "sleep 30", must be over in under 5 s, so a run past its limit has to
        // be stopped rather than waited for.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_NE(result.output.find(c.output), std::string::npos) << result.output;
    }
}

}  // namespace
}  // namespace nelvo::platform
