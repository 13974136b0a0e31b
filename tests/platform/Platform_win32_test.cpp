// The Windows layer against the real system calls (run under Wine in CI): the UTF-8/UTF-16
// boundary and long paths, the environment's folders, version resources, libraries, children,
// memory regions and processes.
#include <windows.h>

#include <gtest/gtest.h>
#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/ClientProcesses.h"
#include "platform/DetachedProcess.h"
#include "platform/Library.h"
#include "platform/NetAdapters.h"
#include "platform/Platform.h"
#include "platform/Signals.h"
#include "platform/WindowsCommandLine.h"

namespace nelvo::platform {
namespace {

// A fresh folder in the user's temporary folder, removed with everything in it.
class TTempFolder {
public:
    // The folder name joins Temp, or C:\windows\temp when Temp is unset, with the process id and a
    // counter, so several folders in one run, or runs in other processes, get different names.
    TTempFolder() {
        const std::string temp = GetEnvironmentValue("Temp").value_or("C:\\windows\\temp");
        path_ = temp + "\\nelvo-win32-test-" + std::to_string(CurrentProcessId()) + "-" +
                std::to_string(counter_++);
        EXPECT_TRUE(ForceDirectories(path_)) << path_;
    }
    ~TTempFolder() { Remove(path_); }
    std::string operator/(const std::string& name) const { return path_ + "\\" + name; }
    const std::string& Path() const { return path_; }

private:
    static void Remove(const std::string& folder) {
        for (const DirEntry& entry : ListDirectory(folder)) {
            const std::string path = folder + "\\" + entry.name;
            if (entry.isDirectory)
                Remove(path);
            else
                DeleteFileAt(path);
        }
        // UTF-8 never takes fewer bytes than UTF-16 code units for the same text, so folder.size()
        // units are enough; the string is then cut to the n units actually written.
        std::wstring wide(folder.size() + 8, L'\0');
        const int n =
            ::MultiByteToWideChar(CP_UTF8, 0, folder.data(), static_cast<int>(folder.size()),
                                  wide.data(), static_cast<int>(wide.size()));
        wide.resize(static_cast<std::size_t>(n));
        ::RemoveDirectoryW((L"\\\\?\\" + wide).c_str());
    }
    static inline int counter_ = 0;
    std::string path_;
};

// The buffer is sized the same way as in Remove, text.size() + 1 code units, and then cut to the
// count that MultiByteToWideChar reports.
std::wstring Wide(const std::string& text) {
    std::wstring wide(text.size() + 1, L'\0');
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                        wide.data(), static_cast<int>(wide.size()));
    wide.resize(static_cast<std::size_t>(n));
    return wide;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    HANDLE file = ::CreateFileW((L"\\\\?\\" + Wide(path)).c_str(), GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
    DWORD written = 0;
    ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    ::CloseHandle(file);
}

// Computed once and kept in a function-local static. Each UTF-16 unit becomes at most 3 UTF-8
// bytes, hence n * 3 + 1.
const std::string& SystemFolder() {
    static const std::string folder = [] {
        wchar_t buffer[MAX_PATH] = {};
        const UINT n = ::GetSystemDirectoryW(buffer, MAX_PATH);
        std::string narrow(n * 3 + 1, '\0');
        narrow.resize(static_cast<std::size_t>(
            ::WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), narrow.data(),
                                  static_cast<int>(narrow.size()), nullptr, nullptr)));
        return narrow;
    }();
    return folder;
}

// Names outside every ANSI code page, in a path far beyond the 260 characters the ANSI calls
// stop at: whatever the boundary loses or cuts shows here.
TEST(Win32FilesTest, NonAsciiNamesInLongPathsSurviveEveryFileCall) {
    TTempFolder dir;
    std::string deep = dir.Path();
    while (deep.size() < 300) deep += "\\Папка-日本-" + std::string(20, 'x');
    ASSERT_TRUE(ForceDirectories(deep));
    EXPECT_TRUE(DirectoryExists(deep));
    // The path names a folder, and FileExists is false for folders.
    EXPECT_FALSE(FileExists(deep));

    const std::string file = deep + "\\файл.txt", other = deep + "\\другой.txt";
    WriteBytes(file, "one");
    WriteBytes(other, "two");
    EXPECT_TRUE(FileExists(file));
    const auto modified = FileModificationTime(file);
    ASSERT_TRUE(modified);
    // The time is in seconds since 1970 as a double; the two-minute margin allows for clock
    // differences between the file system and std::time.
    EXPECT_NEAR(*modified, static_cast<double>(std::time(nullptr)), 120.0);

    // RenameFile replaces a target that exists, so afterwards one entry is left, under the
    // target's name and with the renamed file's contents.
    EXPECT_TRUE(RenameFile(other, file)) << "the target is replaced";
    EXPECT_FALSE(FileExists(other));
    const std::vector<DirEntry> entries = ListDirectory(deep);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "файл.txt");
    EXPECT_FALSE(entries[0].isDirectory);
    EXPECT_FALSE(entries[0].isLink);
    EXPECT_TRUE(DeleteFileAt(file));
    // Deleting a file that is already gone reports false.
    EXPECT_FALSE(DeleteFileAt(file));
    EXPECT_TRUE(ListDirectory(deep).empty());
    EXPECT_TRUE(ListDirectory(dir / "missing").empty());
}

TEST(Win32FilesTest, BothSlashesSeparateFolders) {
    EXPECT_TRUE(IsPathDelimiter('\\'));
    EXPECT_TRUE(IsPathDelimiter('/'));
    EXPECT_FALSE(IsPathDelimiter(':'));
    TTempFolder dir;
    // Forward and back slashes mixed in one path are both taken as separators.
    EXPECT_TRUE(ForceDirectories(dir.Path() + "/a/b\\c"));
    EXPECT_TRUE(DirectoryExists(dir / "a\\b\\c"));
}

TEST(Win32EnvironmentTest, TempIsAFolderWithoutTrailingDelimiterAndAppDataHasAFallback) {
    const auto temp = GetEnvironmentValue("temp");
    ASSERT_TRUE(temp);
    EXPECT_TRUE(DirectoryExists(*temp));
    // No trailing backslash, so "%TEMP%\x" expands to exactly one separator.
    EXPECT_NE(temp->back(), '\\');
    EXPECT_EQ(GetEnvironmentValue("TMP"), temp);
    EXPECT_EQ(ExpandEnvironmentText("%TEMP%\\x %NelvoSurelyUnset% 100%"),
              *temp + "\\x %NelvoSurelyUnset% 100%");

    // The value is set through the wide API, so the UTF-16 to UTF-8 conversion of a non-ASCII
    // value is tested along with the case-insensitive lookup.
    ASSERT_TRUE(::SetEnvironmentVariableW(L"NelvoMixedCase", L"значение"));
    EXPECT_EQ(GetEnvironmentValue("NELVOMIXEDCASE"), "значение");
    ::SetEnvironmentVariableW(L"NelvoMixedCase", nullptr);
    EXPECT_EQ(GetEnvironmentValue("NelvoMixedCase"), std::nullopt);

    // A stripped environment still finds the user's folders where the system keeps them.
    const auto appData = GetEnvironmentValue("AppData");
    ASSERT_TRUE(appData);
    // APPDATA is saved, cleared, and restored afterwards; with it cleared, AppData must still
    // resolve to the same folder as before.
    wchar_t saved[4096] = {};
    ::GetEnvironmentVariableW(L"APPDATA", saved, 4096);
    ::SetEnvironmentVariableW(L"APPDATA", nullptr);
    EXPECT_EQ(GetEnvironmentValue("AppData"), appData);
    ::SetEnvironmentVariableW(L"APPDATA", saved);
    EXPECT_FALSE(HomeFolder().empty());
}

TEST(Win32SystemTest, MachineAndUserFacts) {
    EXPECT_FALSE(ComputerName().empty());
    EXPECT_TRUE(std::regex_match(CurrentUserId(), std::regex("S-1-[0-9-]+"))) << CurrentUserId();
    const OsFacts facts = ReadOsFacts();
    EXPECT_EQ(facts.kernelName, "Windows");
    ASSERT_TRUE(facts.windows);
    EXPECT_GE(facts.windows->major, 5);
    // is64Bit is checked only in a 64-bit build, because a 32-bit build may be running on either
    // kind of system.
    if (sizeof(void*) == 8) {
        EXPECT_TRUE(facts.is64Bit);
    }

    const double now = static_cast<double>(std::time(nullptr));
    // Two readings of the same moment; a difference of one minute is allowed because the clock may
    // turn between the calls.
    const LocalTime a = LocalTimeOf(now), b = LocalTimeNow();
    EXPECT_EQ(a.year, b.year);
    EXPECT_EQ(a.day, b.day);
    EXPECT_LE(std::abs((a.hour * 60 + a.minute) - (b.hour * 60 + b.minute)), 1);

    // The zone's offset, east positive: UTC now moved by it is the local calendar's reading.
    const LocalCalendar calendar = LocalCalendarNow();
    // The offset is east-positive, so at UTC 12:00 with an offset of 10800 s the shifted time
    // reads 15:00 under gmtime, and that must equal the local calendar's tm_hour.
    const std::time_t shifted = std::time(nullptr) + calendar.utcOffsetSeconds;
    const std::tm* expected = std::gmtime(&shifted);
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(calendar.fields.tm_yday, expected->tm_yday);
    EXPECT_EQ(calendar.fields.tm_wday, expected->tm_wday);
    EXPECT_EQ(calendar.fields.tm_hour, expected->tm_hour);
    EXPECT_LE(std::abs(calendar.fields.tm_min - expected->tm_min) % 59, 1);

    unsigned char first[32] = {}, second[32] = {};
    RandomBytes(first, sizeof first);
    RandomBytes(second, sizeof second);
    // Two 32-byte draws being equal by chance is too unlikely to matter, so equal draws mean the
    // bytes are not random.
    EXPECT_NE(std::memcmp(first, second, sizeof first), 0);
}

TEST(Win32SystemTest, ModulesAndSearches) {
    const std::string exe = ExeFilePath();
    EXPECT_TRUE(FileExists(exe)) << exe;
    EXPECT_EQ(ModuleFilePath(reinterpret_cast<const void*>(&ExeFilePath)), exe);
    const std::string kernel = LoadedModulePath("KERNEL32.DLL");
    EXPECT_TRUE(FileExists(kernel)) << kernel;
    EXPECT_EQ(LoadedModulePath("nelvo-not-loaded.dll"), "");
    EXPECT_NE(ProgramModuleHandle(), 0u);

    EXPECT_FALSE(SearchFile("kernel32.dll").empty());
    EXPECT_EQ(SearchFile("nelvo-nowhere.dll"), "");
    // Relative entries mean the current folder, where anyone may have left a file: skipped.
    EXPECT_EQ(FindExecutableOnPath("cmd", ".;system32"), "");
    // Empty entries are skipped and the quotes around the absolute folder are removed, so cmd is
    // found there.
    const std::string cmd = FindExecutableOnPath("cmd", ";\"" + SystemFolder() + "\";");
    EXPECT_TRUE(FileExists(cmd)) << cmd;
}

TEST(Win32SystemTest, VersionRecordsAreReadFromTheResourceOnly) {
    const auto version = ReadFileVersionRecord(SystemFolder() + "\\kernel32.dll");
    ASSERT_TRUE(version);
    // The version must come as four dotted numbers read from the version resource; a file that
    // starts with "MZ" but has no resource gives nullopt, as does a missing file.
    EXPECT_TRUE(std::regex_match(*version, std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << *version;
    TTempFolder dir;
    WriteBytes(dir / "plain.exe", "MZ but not really");
    EXPECT_EQ(ReadFileVersionRecord(dir / "plain.exe"), std::nullopt);
    EXPECT_EQ(ReadFileVersionRecord(dir / "missing.dll"), std::nullopt);
}

TEST(Win32LibraryTest, LoadsBindsAndTellsWhyNot) {
    DynamicLibrary system = DynamicLibrary::LoadBySearch("version.dll");
    ASSERT_TRUE(system.IsLoaded()) << LastLibraryError().text;
    EXPECT_NE(system.Symbol("GetFileVersionInfoW"), nullptr);
    EXPECT_EQ(system.Symbol("NoSuchExport"), nullptr);
    EXPECT_TRUE(FileExists(system.FilePath()));

    TTempFolder dir;
    EXPECT_FALSE(DynamicLibrary::LoadFile(dir / "npMissing.dll").IsLoaded());
    const LibraryError missing = LastLibraryError();
    EXPECT_TRUE(missing.fileMissing) << missing.code << " " << missing.text;
    EXPECT_FALSE(missing.text.empty());

    // A file that is there but is no library: its error is the telling one.
    WriteBytes(dir / "broken.dll", "not a library");
    EXPECT_FALSE(DynamicLibrary::LoadFile(dir / "broken.dll").IsLoaded());
    const LibraryError broken = LastLibraryError();
    EXPECT_FALSE(broken.fileMissing) << broken.code << " " << broken.text;
    // When one error is a missing file and the other a broken one, MoreTellingError keeps the
    // broken one's code.
    EXPECT_EQ(MoreTellingError(broken, missing).code, broken.code);
}

// A thread already in the multi-threaded apartment keeps it: the scope's own set-up fails and
// must not be undone, or the thread would lose the apartment it had.
TEST(Win32LibraryTest, PluginCallScopeLeavesAForeignApartmentAlone) {
    // The thread joins the multi-threaded apartment before the scope does anything. After the
    // scope ends the thread must still be in that apartment, so the scope may not undo a set-up
    // that was not its own.
    std::thread([] {
        ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        { const PluginCallScope scope; }
        APTTYPE type{};
        APTTYPEQUALIFIER qualifier{};
        EXPECT_EQ(::CoGetApartmentType(&type, &qualifier), S_OK);
        EXPECT_EQ(type, APTTYPE_MTA);
        ::CoUninitialize();
    }).join();
    // Inside the scope, asking for a single-threaded apartment returns S_FALSE, so the scope has
    // set up one itself; that extra call is balanced by the test's own CoUninitialize. After the
    // scope the thread must be left uninitialized, so the scope undoes what it set up.
    std::thread([] {
        {
            const PluginCallScope scope;
            EXPECT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
            ::CoUninitialize();
        }
        APTTYPE type{};
        APTTYPEQUALIFIER qualifier{};
        EXPECT_EQ(::CoGetApartmentType(&type, &qualifier), CO_E_NOTINITIALIZED);
    }).join();
}

TEST(Win32ProcessTest, CommandLinesComeBackThroughTheSystemsOwnSplitting) {
    // The arguments stress the quoting rules: an empty one, a space followed by a trailing
    // backslash, embedded quotes, leading doubled backslashes, and non-ASCII text.
    const std::vector<std::string> arguments = {"--mode",     "",        "a b\\",
                                                "say \"hi\"", "\\\\x\\", "Привет"};
    const auto line = BuildWindowsCommandLine("C:\\Program Files\\a.exe", arguments);
    ASSERT_TRUE(line);
    int count = 0;
    // CommandLineToArgvW is the system's own splitter; getting back every argument unchanged,
    // after the program path with its space, shows the quoting works. The array it returns is
    // released with LocalFree.
    LPWSTR* split = ::CommandLineToArgvW(Wide(*line).c_str(), &count);
    ASSERT_NE(split, nullptr);
    ASSERT_EQ(count, static_cast<int>(arguments.size()) + 1);
    EXPECT_EQ(std::wstring(split[0]), L"C:\\Program Files\\a.exe");
    for (std::size_t i = 0; i < arguments.size(); ++i)
        EXPECT_EQ(std::wstring(split[i + 1]), Wide(arguments[i])) << arguments[i];
    ::LocalFree(split);
}

TEST(Win32ProcessTest, ChildrenStartAndTheirEndIsCollectedOnce) {
    const auto child = StartChild(SystemFolder() + "\\cmd.exe", {"/c", "exit 3"});
    ASSERT_TRUE(child) << child.Error();
    std::optional<TChildEnd> end;
    // Polls up to 200 times, 50 ms apart, which waits at most about 10 s for cmd to exit.
    for (int i = 0; i < 200 && !(end = ChildEnded(*child)); ++i) SleepMs(50);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->exitCode, 3);
    EXPECT_EQ(end->how, "exit code 3");
    // The end stays available after it has been collected, so a second ChildEnded gives the same
    // failed end instead of nothing.
    const auto again = ChildEnded(*child);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->Succeeded());

    EXPECT_FALSE(StartChild("cmd.exe", {}));  // no search: an absolute path only
    const auto missing = StartChild("C:\\nelvo\\missing.exe", {});
    ASSERT_FALSE(missing);
    // The error for a start that failed must name the file that was asked for.
    EXPECT_NE(missing.Error().find("missing.exe"), std::string::npos);
}

TEST(Win32ProcessTest, ThisProcessIsListedWithItsImage) {
    const int self = CurrentProcessId();
    const auto snapshot = ProcessSnapshot();
    EXPECT_TRUE(std::any_of(snapshot.begin(), snapshot.end(),
                            [self](const ProcessEntry& p) { return p.pid == self; }));
    EXPECT_EQ(ProcessImagePath(self), ExeFilePath());
    // Process id 0 is answered with an empty path.
    EXPECT_EQ(ProcessImagePath(0), "");
    const auto processes = ReadProcesses();
    const auto own = std::find_if(processes.begin(), processes.end(),
                                  [self](const ProcessFacts& p) { return p.pid == self; });
    ASSERT_NE(own, processes.end());
    EXPECT_EQ(own->imagePath, ExeFilePath());
    // The uid in ReadProcesses is the same SID string that CurrentUserId gives.
    EXPECT_EQ(own->uid, CurrentUserId());
}

TEST(Win32MemoryTest, RegionsCarryTheSystemsProtection) {
    struct Case {
        const char* what;
        std::uintptr_t address;
        std::optional<std::uint32_t> protection;
    };
    static const char constant[] = "text";
    int local = 0;
    // Reserved but not committed, so the region exists but has no access.
    void* reserved = ::VirtualAlloc(nullptr, 65536, MEM_RESERVE, PAGE_READWRITE);
    void* guarded = ::VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_READWRITE | PAGE_GUARD);
    // Committed and then released at once, so its address belongs to no region and the query must
    // give nullopt.
    void* freed = ::VirtualAlloc(nullptr, 65536, MEM_COMMIT, PAGE_READWRITE);
    ::VirtualFree(freed, 0, MEM_RELEASE);
    const Case cases[] = {
        {"code", reinterpret_cast<std::uintptr_t>(&ReadOsFacts), MemExecuteRead},
        {"constant", reinterpret_cast<std::uintptr_t>(constant), MemReadOnly},
        {"stack", reinterpret_cast<std::uintptr_t>(&local), MemReadWrite},
        {"reserved", reinterpret_cast<std::uintptr_t>(reserved), MemNoAccess},
        {"guarded", reinterpret_cast<std::uintptr_t>(guarded), MemReadWrite | MemGuard},
        {"freed", reinterpret_cast<std::uintptr_t>(freed), std::nullopt},
    };
    for (const Case& c : cases) {
        const auto region = QueryMemoryRegion(c.address);
        ASSERT_EQ(region.has_value(), c.protection.has_value()) << c.what;
        if (!region) continue;
        // Besides the protection, base and size must hold the address asked about.
        EXPECT_EQ(region->protection, *c.protection) << c.what;
        EXPECT_LE(region->base, c.address) << c.what;
        EXPECT_GT(region->base + region->size, c.address) << c.what;
    }
    ::VirtualFree(reserved, 0, MEM_RELEASE);
    ::VirtualFree(guarded, 0, MEM_RELEASE);
}

TEST(Win32TextTest, CodePageOfTheClientsFiles) {
    EXPECT_EQ(Cp1251ToUtf8("\xCF\xEE\xE4\xEF\xE8\xF1\xFC"), "Подпись");
    EXPECT_EQ(Cp1251ToUtf8("a\x98z"), "a\xEF\xBF\xBDz");
    // No best fit: a character the code page lacks is left out, not turned into a look-alike.
    EXPECT_EQ(Utf8ToCp1251("Подпись ä€"), "\xCF\xEE\xE4\xEF\xE8\xF1\xFC \x88");
    // A byte that is invalid in UTF-8, here \xFF, is dropped: "a", \xFF, "b" gives "ab".
    EXPECT_EQ(Utf8ToCp1251("a\xFF"
                           "b"),
              "ab");
    EXPECT_EQ(Utf8ToCodePage("x", "NO-SUCH-CODE-PAGE"), std::nullopt);

    TTempFolder dir;
    WriteBytes(dir / "config.ini", "0123456789");
    std::string text;
    // The limit is inclusive: 10 bytes fit a limit of 10 but not a limit of 9. A missing file
    // gives NotFound and a folder gives Failed, so callers can tell the two apart.
    EXPECT_EQ(ReadFileLimited(dir / "config.ini", 10, text), ReadLimitedResult::Ok);
    EXPECT_EQ(text, "0123456789");
    EXPECT_EQ(ReadFileLimited(dir / "config.ini", 9, text), ReadLimitedResult::TooLarge);
    EXPECT_EQ(ReadFileLimited(dir / "none.ini", 9, text), ReadLimitedResult::NotFound);
    EXPECT_EQ(ReadFileLimited(dir.Path(), 9, text), ReadLimitedResult::Failed);
}

TEST(Win32NetworkTest, AdaptersAndRoutesAreListed) {
    const auto adapters = ReadNetInterfaces();
    ASSERT_TRUE(adapters);
    const auto routes = ReadRouteTable();
    ASSERT_TRUE(routes);
    // Every route must name the interface it goes through.
    for (const TNetRoute& route : *routes) EXPECT_NE(route.InterfaceIndex, 0u);
    // A name that climbs with ".." gives nullopt.
    EXPECT_EQ(ReadPermanentAddress("..\\x"), std::nullopt);
    const TDialUpLibrary dialUp;
    // When the dial-up procedure is not available, Connections gives nullopt rather than an empty
    // list.
    if (!dialUp.Procedure()) {
        EXPECT_EQ(dialUp.Connections(), std::nullopt);
    }
}

TEST(Win32SignalsTest, ConsoleBreakReachesTheMainLoopAsAPendingSignal) {
    TTerminationSignals signals;
    // No signal may be pending before the break is sent.
    EXPECT_EQ(signals.TakePending(), 0);
    // A runner whose output goes to a pipe has no console of its own; the event needs one.
    if (!::GetConsoleWindow()) ::AllocConsole();
    // Process group 0 sends the event to every process on this console, this one included; if it
    // cannot be sent, the test is skipped.
    if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) GTEST_SKIP() << "no console";
    int taken = 0;
    // The break arrives on another thread, so pending signals are polled up to 100 times, 10 ms
    // apart.
    for (int i = 0; i < 100 && !(taken = signals.TakePending()); ++i) SleepMs(10);
    EXPECT_EQ(taken, SIGBREAK);
    // Taking the signal clears it, so a second TakePending returns 0.
    EXPECT_EQ(signals.TakePending(), 0);
}

}  // namespace
}  // namespace nelvo::platform
