/*
 * Tests the general tools: expansion of configuration variables, date patterns, file and path
 * helpers, reading versions out of program files, file masks and searches, system names, Base64,
 * value-to-text conversion, integer parsing, memory probing and process look-up. Several tests
 * depend on the test program itself: it must be named tools_tests (with ".exe" on Windows), carry
 * NELVO_EXPECTED_VERSION, and have no .ini beside it. FixedClock swaps the time source in SetUp
 * and restores it in TearDown, so date variables expand against kFixed.
 */
#include "tools/QxSysTools.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>

#include "platform/Platform.h"
#include "support/TempDir.h"

namespace nelvo {
namespace {

using test::MakeLink;
using test::ReadFile;
using test::ScopedEnv;
using test::TempDir;
using test::WriteFile;

// What differs between the systems in a program's names and its search path.
#ifdef _WIN32
constexpr const char* kExeSuffix = ".exe";
// A program expected on the search path and a library already loaded into the test process, one
// pair for each system.
constexpr const char* kShellOnPath = "cmd.exe";
constexpr const char* kSystemLibrary = "kernel32.dll";
#else
constexpr const char* kExeSuffix = "";
constexpr const char* kShellOnPath = "sh";
constexpr const char* kSystemLibrary = "libc.so.6";
#endif
// The platform's path separator as a one-character string, for building expected paths the
// functions join with it.
const std::string kDelim(1, platform::PathDelim);

// The fields are year, month, day, hour, minute, second and millisecond, as the expected texts
// "20240307_090504" and ":042" show.
const TDateTime kFixed{2024, 3, 7, 9, 5, 4, 42};

class FixedClock : public ::testing::Test {
protected:
    void SetUp() override {
        // While a test runs, every request for the current time returns kFixed.
        SetNowFunction([] { return kFixed; });
    }
    // An empty function restores the default source; gtest runs TearDown even after a failed
    // check, so the fixed clock never reaches later tests.
    void TearDown() override { SetNowFunction({}); }
};

// --- configuration variables -------------------------------------------------------------------

using ConfigVarsTest = FixedClock;

// Variable names match without letter case. A lone '%', an unmatched '%', "%%" and unset variables
// stay as written. After '|', a date pattern formats the date and time variables and Dir (in any
// case) gives the folder, with a trailing backslash adding the separator. The expected texts also
// show that Name on FullExeName and a pattern on PID leave the value unchanged, and that ExeName
// drops the extension.
TEST_F(ConfigVarsTest, ExpandsVariablesAndKeepsWhatDoesNotResolve) {
    const TempDir own;  // %Temp% is always a folder of the user's own
    // Pointing TEMP at the fresh folder gives %Temp% a known value.
    ScopedEnv temp("TEMP", own.Path().c_str());
    ScopedEnv unset("NELVO_SURELY_UNSET", nullptr);
    const std::string exe = GetExeFileName();
    // The program's folder without a trailing separator, which is what the Dir modifier is
    // expected to give.
    const std::string dir = exe.substr(0, exe.rfind(platform::PathDelim));
    struct Case {
        std::string text, expected;
    } cases[] = {
        {"%Temp%/x.log", own.Path() + "/x.log"},
        {"%TEMP%", own.Path()},
        {"100%", "100%"},
        {"a%b", "a%b"},
        {"%%", "%%"},
        {"%NELVO_SURELY_UNSET%/x", "%NELVO_SURELY_UNSET%/x"},
        {"%Date%", "20240307"},
        {"%date|yyyy-mm%", "2024-03"},
        {"%Time%", "090504"},
        {"%DateTime%", "20240307_090504"},
        {"%DateTime|yyyy.mm.dd hh:nn:ss:zzz%", "2024.03.07 09:05:04:042"},
        {"%PID%", std::to_string(platform::CurrentProcessId())},
        {"%ExeName%.log", "tools_tests.log"},
        {"%FullExeName%", exe},
        {"%FullExeName|Dir%", dir},
        {"%FullExeName|dir%", dir},
        {"%FullExeName|Dir\\%", dir + kDelim},
        {"%FullExeName|Name%", exe},
        {"%PID|yyyy%", std::to_string(platform::CurrentProcessId())},
        {"%MachineName%", platform::ComputerName()},
    };
    for (const auto& c : cases) EXPECT_EQ(ExpandConfigVars(c.text), c.expected) << c.text;
}

// A folder variable with no built-in value is read from the environment variable of the same name.
// When that variable is unset, the result is the bare %Downloads% reference, with the Dir modifier
// dropped.
TEST_F(ConfigVarsTest, FoldersWithoutBuiltInValueComeFromTheEnvironment) {
    ScopedEnv docs("Documents", "/home/u/Docs");
    EXPECT_EQ(GetConfigVar("Documents"), "/home/u/Docs");
    ScopedEnv none("Downloads", nullptr);
    EXPECT_EQ(GetConfigVar("Downloads|Dir"), "%Downloads%");
}

// --- dates ------------------------------------------------------------------------------------

TEST(FormatDateTimeTest, PatternsOfTheSystem) {
    struct Case {
        const char* format;
        const char* expected;
    } cases[] = {
        {"yyyymmdd", "20240307"},
        {"hhnnss", "090504"},
        {"yyyymmdd_hhnnss", "20240307_090504"},
        {"yyyy.mm.dd hh:nn:ss", "2024.03.07 09:05:04"},
        {"[yyyy.mm.dd hh:nn:ss:zzz]", "[2024.03.07 09:05:04:042]"},
        {"yyyy'-'mm'-'dd'T'hh':'nn':'ss'.'zzz'Z'", "2024-03-07T09:05:04.042Z"},
        {"hh:mm", "09:05"},  // m after an hour field means minutes
        {"mm/dd", "03/07"},
        {"d.m.yy", "7.3.24"},
        {"'yyyy' yyyy", "yyyy 2024"},
        {"YYYY-MM-DD", "2024-03-07"},
    };
    // The table shows the pattern rules: letters match in either case ("YYYY-MM-DD"), quoted text
    // is copied literally, m after an hour field means minutes, single letters give unpadded
    // numbers ("d.m.yy" gives "7.3.24"), and zzz gives three-digit milliseconds. DateTimeToISO
    // matches the quoted ISO pattern, ending in Z.
    for (const auto& c : cases) EXPECT_EQ(FormatDateTime(c.format, kFixed), c.expected) << c.format;
    EXPECT_EQ(DateTimeToISO(kFixed), "2024-03-07T09:05:04.042Z");
}

// --- files ------------------------------------------------------------------------------------

TEST(FilesTest, IsEmptyFileCountsAByteOrderMarkAsEmpty) {
    // A file counts as empty when it is absent, has zero length or holds exactly the three-byte
    // UTF-8 mark. A mark followed by data, or three bytes that differ from the mark in the last
    // one, do not count.
    TempDir dir;
    struct Case {
        const char* name;
        const char* bytes;  // nullptr: file absent
        bool empty;
    } cases[] = {
        {.name = "absent", .bytes = nullptr, .empty = true},
        {.name = "zero", .bytes = "", .empty = true},
        {.name = "bom", .bytes = "\xEF\xBB\xBF", .empty = true},
        {.name = "bom_plus", .bytes = "\xEF\xBB\xBFx", .empty = false},
        {.name = "one", .bytes = "x", .empty = false},
        {.name = "almost_bom", .bytes = "\xEF\xBB\xBE", .empty = false},
    };
    for (const auto& c : cases) {
        // The absent case is never written, so its path does not exist when IsEmptyFile checks it.
        if (c.bytes) WriteFile(dir / c.name, c.bytes);
        EXPECT_EQ(IsEmptyFile(dir / c.name), c.empty) << c.name;
    }
}

// Seeking to 2 first shows that SkipBOM checks from the file's start whatever the current
// position. With a mark it returns 3 and leaves the position behind the mark; without one it
// returns 0 and puts the position back at 2.
TEST(FilesTest, SkipBOMLeavesThePositionBehindTheMarkOrWhereItWas) {
    TempDir dir;
    WriteFile(dir / "bom", "\xEF\xBB\xBFtext");
    WriteFile(dir / "plain", "text");
    platform::File f;
    ASSERT_TRUE(f.Open(dir / "bom", platform::File::Mode::Read));
    f.Seek(2);
    EXPECT_EQ(SkipBOM(f), 3);
    EXPECT_EQ(f.Position(), 3);
    ASSERT_TRUE(f.Open(dir / "plain", platform::File::Mode::Read));
    f.Seek(2);
    EXPECT_EQ(SkipBOM(f), 0);
    EXPECT_EQ(f.Position(), 2);
}

// AppendLine creates every missing folder of a/b/c and ends each line with CRLF. AppendToFile with
// true as its last argument replaces the whole content with the given count of bytes.
TEST(FilesTest, AppendCreatesTheFolderChainAppendsAndReplaces) {
    TempDir dir;
    const std::string path = dir / "a/b/c/file.log";
    AppendLine(path, "one");
    AppendLine(path, "two");
    EXPECT_EQ(ReadFile(path), "one\r\ntwo\r\n");
    AppendToFile(path, "new", 3, true);
    EXPECT_EQ(ReadFile(path), "new");
}

TEST(FilesTest, AppendPassesFileErrorsToTheCaller) {
    TempDir dir;
    WriteFile(dir / "plain", "x");
    // The parent "plain" is a file, so the folders below it cannot be created, and the failure
    // reaches the caller as EFileError.
    EXPECT_THROW(AppendLine(dir / "plain/sub/file.log", "x"), EFileError);
}

// A free name comes back unchanged. Otherwise the first unused number goes before the extension,
// or at the end when there is none: host.log and host_1.log exist, so host_2.log is chosen.
TEST(FilesTest, UniqueFileNameTakesTheFirstFreeNumber) {
    TempDir dir;
    EXPECT_EQ(GetUniqueFileName(dir / "host.log"), dir / "host.log");
    WriteFile(dir / "host.log", "x");
    WriteFile(dir / "host_1.log", "x");
    EXPECT_EQ(GetUniqueFileName(dir / "host.log"), dir / "host_2.log");
    WriteFile(dir / "noext", "x");
    EXPECT_EQ(GetUniqueFileName(dir / "noext"), dir / "noext_1");
}

// ChangeFilePath adds the platform separator unless the new folder already ends in '/'. A dot in a
// folder name is no extension, and ChangeFileExt replaces only the last one (tar.gz becomes
// tar.ini). PathJoin adds no second separator after "/tmp/", and the root keeps its '/'.
TEST(FilesTest, FileNameParts) {
    EXPECT_EQ(ChangeFilePath("/a/b/file.txt", "/c"), "/c" + kDelim + "file.txt");
    EXPECT_EQ(ChangeFilePath("file.txt", "/c/"), "/c/file.txt");
    EXPECT_EQ(ExtractFileExt("/a.b/file"), "");
    EXPECT_EQ(ChangeFileExt("/a.b/file.tar.gz", ".ini"), "/a.b/file.tar.ini");
    EXPECT_EQ(ChangeFileExt("/a/prog", ".ini"), "/a/prog.ini");
    EXPECT_EQ(PathJoin({"/tmp/", "Nelvo", "Error.log"}), "/tmp/Nelvo" + kDelim + "Error.log");
    EXPECT_EQ(ExtractFileDir("/file"), "/");
}

// GetLibFileName equals the program's name because the tools are linked into it. The search-path
// look-up finds the program itself (compared without letter case) and returns "" for an unknown
// name, and a module that is not loaded has no file name.
TEST(FilesTest, ProgramPathsAndSearch) {
    const std::string runner = std::string("tools_tests") + kExeSuffix;
    EXPECT_EQ(ExtractFileName(GetExeFileName()), runner);
    EXPECT_EQ(GetLibFileName(), GetExeFileName());  // the tools are linked into the program
    EXPECT_FALSE(FindFileOnSearchPath(kShellOnPath).empty());
    EXPECT_EQ(FindFileOnSearchPath("surely-no-such-program-here"), "");
    EXPECT_TRUE(SameText(ExtractFileName(FindFileOnSearchPath(runner)), runner));
    EXPECT_NE(GetLoadedModuleFileName(kSystemLibrary), "");
    EXPECT_EQ(GetLoadedModuleFileName("libnothing.so"), "");
}

// Clearing AppData and pointing XDG_CONFIG_HOME (and on Windows APPDATA) at the temporary folder
// makes the fallback path predictable. With no .ini beside the program, the name is
// Nelvo/NelvoPlugin/<program>.ini under that folder; once the file beside the program exists, it
// wins. The assertion requires that file to be absent at the start, and the test deletes it at the
// end.
TEST(FilesTest, SettingsFileBesideTheProgramElseUnderAppData) {
    TempDir dir;
    ScopedEnv appData("AppData", nullptr);
    ScopedEnv xdg("XDG_CONFIG_HOME", dir.Path().c_str());
#ifdef _WIN32
    // Windows keeps settings under the roaming application data, which the variable names.
    ScopedEnv roaming("APPDATA", dir.Path().c_str());
#endif
    const std::string beside = ChangeFileExt(GetExeFileName(), ".ini");
    ASSERT_FALSE(platform::FileExists(beside));
    EXPECT_EQ(GetHostIniFileName(), dir / "Nelvo/NelvoPlugin/tools_tests.ini");
    WriteFile(beside, "[Log]\n");
    EXPECT_EQ(GetHostIniFileName(), beside);
    platform::DeleteFileAt(beside);
}

TEST(FilesTest, ReadIniStringFallsBackToTheDefault) {
    TempDir dir;
    WriteFile(dir / "a.ini", "\xEF\xBB\xBF[log]\r\nfilename=x.log\r\n");
    // Section and key match without letter case, and the UTF-8 mark and CRLF ends are accepted. A
    // missing key, a missing file or a folder path each give the default.
    EXPECT_EQ(ReadIniString(dir / "a.ini", "Log", "FileName", "d"), "x.log");
    EXPECT_EQ(ReadIniString(dir / "a.ini", "Log", "Other", "d"), "d");
    EXPECT_EQ(ReadIniString(dir / "missing.ini", "Log", "FileName", "d"), "d");
    EXPECT_EQ(ReadIniString(dir.Path(), "Log", "FileName", "d"), "d");  // a folder
}

// --- file versions ----------------------------------------------------------------------------

TEST(FileVersionTest, OurBinariesCarryTheBuildVersionOthersNone) {
    TempDir dir;
    EXPECT_EQ(GetFileVersion(GetExeFileName()), NELVO_EXPECTED_VERSION);
    EXPECT_EQ(GetFileVersion(GetLoadedModuleFileName("libc.so.6")), "0.0.0.0");
    WriteFile(dir / "text", "not a program");
    EXPECT_EQ(GetFileVersion(dir / "text"), "0.0.0.0");
    EXPECT_EQ(GetFileVersion(dir / "missing"), "0.0.0.0");
    EXPECT_EQ(GetFileVersion(dir.Path()), "0.0.0.0");
}

// A damaged program file is outside input: every corruption must end in "0.0.0.0" or the
// version, never in a read outside the file.
TEST(FileVersionTest, DamagedBinariesNeverCrashTheReader) {
    TempDir dir;
    const std::string image = ReadFile(GetExeFileName());
    ASSERT_GT(image.size(), 4096u);
    WriteFile(dir / "short", image.substr(0, 64));
    EXPECT_EQ(GetFileVersion(dir / "short"), "0.0.0.0");
    const std::size_t headerFields[] = {0x04, 0x05, 0x28, 0x29, 0x2F, 0x3A, 0x3C, 0x3D, 0x3E};
    for (const std::size_t at : headerFields) {
        for (const unsigned char value : {0x00, 0x01, 0x7F, 0xFF}) {
            std::string damaged = image;
            damaged[at] = static_cast<char>(value);
            WriteFile(dir / "damaged", damaged);
            const std::string version = GetFileVersion(dir / "damaged");
            EXPECT_TRUE(version == "0.0.0.0" || version == NELVO_EXPECTED_VERSION) << at;
        }
    }
}

// --- masks and searches -----------------------------------------------------------------------

TEST(MasksTest, MatchTable) {
    struct Case {
        const char* name;
        const char* masks;
        bool matches;
    } cases[] = {
        {.name = "a.cfg", .masks = "*.cfg", .matches = true},
        {.name = "A.CFG", .masks = "*.cfg", .matches = true},
        {.name = "a.tmp", .masks = "-*.tmp", .matches = false},
        {.name = "a.cfg", .masks = "-*.tmp", .matches = true},
        {.name = "a.cfg", .masks = "*.txt,*.*", .matches = true},
        {.name = "a.cfg", .masks = "+*.txt, +*.cfg", .matches = true},
        {.name = "a.cfg", .masks = "*.txt", .matches = false},
        {.name = "ab.cfg", .masks = "?.cfg", .matches = false},
        {.name = "a.cfg", .masks = "*.cfg,-a*", .matches = false},
        {.name = "abc", .masks = "a*c*", .matches = true},
        {.name = "abcd", .masks = "a*c", .matches = false},
        {.name = "client.conf", .masks = "  client.* ", .matches = true},
    };
    // Masks are split at commas and trimmed, and matched against the whole name without letter
    // case; '?' stands for one character. A '+' or no sign includes and '-' excludes, and an
    // exclusion wins over an inclusion ("*.cfg,-a*" rejects a.cfg). A list of only exclusions
    // matches every other name, and "*.*" matches any name.
    for (const auto& c : cases)
        EXPECT_EQ(MatchesMasks(c.name, ParseMasks(c.masks)), c.matches) << c.name << " " << c.masks;
}

TEST(MasksTest, StarDotStarClearsEverythingBefore) {
    // After parsing, both lists are empty: the masks before "*.*" are dropped, and so is "-*.cfg"
    // after it.
    const TFileMasks masks = ParseMasks("-*.tmp, *.*, -*.cfg");
    EXPECT_TRUE(masks.include.empty());
    EXPECT_TRUE(masks.exclude.empty());
}

TEST(MasksTest, PathologicalMaskStaysFast) {
    // 5000 'a's against ten stars that can never match a final 'b': a matcher that tries every
    // split for each star would need a vast number of steps here, so this answer must come
    // quickly.
    const std::string name(5000, 'a');
    EXPECT_FALSE(MatchesMask(name, "*a*a*a*a*a*a*a*a*a*a*b"));
}

class FindFilesTest : public ::testing::Test {
protected:
    // a.cfg and b.tmp sit at the top, c.cfg in sub and d.cfg in sub/deeper. sub/loop is a folder
    // link back to the top, so a search that followed links would visit the same files again
    // without end.
    void SetUp() override {
        WriteFile(dir / "a.cfg", "x");
        WriteFile(dir / "b.tmp", "x");
        platform::ForceDirectories(dir / "sub/deeper");
        WriteFile(dir / "sub/c.cfg", "x");
        WriteFile(dir / "sub/deeper/d.cfg", "x");
        MakeLink(dir.Path(), dir / "sub/loop", true);
    }
    TempDir dir;
};

TEST_F(FindFilesTest, ListsMatchingFilesRecursivelyWithoutFollowingLinkedFolders) {
    std::vector<std::string> found;
    // The expectations show the flags: the fourth argument chooses full paths (true) or bare names
    // (false), the fifth chooses a recursive search. Recursively, "-*.tmp" finds each .cfg exactly
    // once, which shows the link is not followed; at the top only, the empty mask finds both files
    // there.
    EXPECT_EQ(FindFiles(dir.Path(), "-*.tmp", found, false, true), 3);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"a.cfg", "c.cfg", "d.cfg"}));
    found.clear();
    EXPECT_EQ(FindFiles(dir.Path(), "", found, true, false), 2);
    found.clear();
    EXPECT_EQ(FindFiles(dir.Path(), "*.cfg", found, true, false), 1);
    EXPECT_EQ(found, (std::vector<std::string>{dir / "a.cfg"}));
}

// Counting starts at 1: a folder's own files come before its subfolders, depth first. A number
// past the last match gives "", and without recursion only a.cfg can be found, so the second is
// "".
TEST_F(FindFilesTest, NthFileTakesAFoldersOwnFilesBeforeItsSubfolders) {
    EXPECT_EQ(FindNthFile(dir.Path(), "*.cfg", true, 1), dir / "a.cfg");
    EXPECT_EQ(FindNthFile(dir.Path(), "*.cfg", true, 2), dir / "sub/c.cfg");
    EXPECT_EQ(FindNthFile(dir.Path(), "*.cfg", true, 3), dir / "sub/deeper/d.cfg");
    EXPECT_EQ(FindNthFile(dir.Path(), "*.cfg", true, 4), "");
    EXPECT_EQ(FindNthFile(dir.Path(), "*.cfg", false, 2), "");
}

// --- operating system -------------------------------------------------------------------------

TEST(OSNameTest, WindowsTableWithRecordedVersions) {
    struct Case {
        int major, minor, build;
        const char* sp;
        const char* expected;
    } cases[] = {
        {.major = 5,
         .minor = 0,
         .build = 2195,
         .sp = "Service Pack 4",
         .expected = "Windows 2000 Build 2195 (Service Pack 4)"},
        {.major = 5,
         .minor = 1,
         .build = 2600,
         .sp = "Service Pack 3",
         .expected = "Windows XP Build 2600 (Service Pack 3)"},
        {.major = 5, .minor = 2, .build = 3790, .sp = "", .expected = "Windows XP64 Build 3790"},
        {.major = 6, .minor = 0, .build = 6002, .sp = "", .expected = "Vista Build 6002"},
        {.major = 6,
         .minor = 1,
         .build = 7601,
         .sp = "Service Pack 1",
         .expected = "Windows 7 Build 7601 (Service Pack 1)"},
        {.major = 6, .minor = 2, .build = 9200, .sp = "", .expected = "Windows 8 Build 9200"},
        {.major = 6, .minor = 3, .build = 9600, .sp = "", .expected = "Windows 8.1 Build 9600"},
        {.major = 6, .minor = 4, .build = 9841, .sp = "", .expected = " Build 9841"},
        {.major = 5, .minor = 3, .build = 1, .sp = "", .expected = " Build 1"},
        {.major = 10, .minor = 0, .build = 19045, .sp = "", .expected = "Windows 10 Build 19045"},
        {.major = 4,
         .minor = 0,
         .build = 1381,
         .sp = "Service Pack 6",
         .expected = "4.0 Build 1381 (Service Pack 6)"},
    };
    // The name depends on major and minor version and is followed by " Build n", with the service
    // pack in parentheses when one is given. 4.0 is shown as its number, while the unknown 6.4 and
    // 5.3 have no name and start with " Build".
    for (const auto& c : cases)
        EXPECT_EQ(WindowsOSName(c.major, c.minor, c.build, c.sp), c.expected) << c.expected;
}

TEST(OSNameTest, DescriptionStartsWithTheSystemName) {
    // The text starts with the system name and ends with the word size that IsWindows64 reports,
    // on every system.
    const std::string text = GetOSVersionText();
#ifdef _WIN32
    EXPECT_TRUE(text.starts_with("Windows ")) << text;
#else
    EXPECT_TRUE(text.starts_with("Linux ")) << text;
#endif
    EXPECT_TRUE(text.ends_with(IsWindows64() ? " 64-bit" : " 32-bit")) << text;
}

// --- Base64 -----------------------------------------------------------------------------------

TEST(Base64Test, DecodingRules) {
    // Base64ToBytes skips line breaks and accepts a missing final '='. DecodeBase64Text with true
    // refuses a space and a '=' inside the text but accepts missing final padding; with false it
    // skips the space.
    EXPECT_EQ(Base64ToBytes("SGVs\r\nbG8=\r\n"), "Hello");
    EXPECT_EQ(Base64ToBytes("SGVsbG8"), "Hello");
    EXPECT_EQ(Base64ToBytes(""), "");
    EXPECT_EQ(DecodeBase64Text("SGVsbG8", true), "Hello");
    EXPECT_EQ(DecodeBase64Text("SGV sbG8", false), "Hello");
    EXPECT_THROW(DecodeBase64Text("SGV sbG8", true), EBase64Error);
    EXPECT_THROW(DecodeBase64Text("SG=sbG8=", true), EBase64Error);
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // Lengths 0 to 5 cover every remainder of a length divided by three, so each padding case is
    // round-tripped. The last check round-trips all 256 byte values.
    for (std::size_t n = 0; n <= 5; ++n) {
        const std::string bytes = all.substr(250 - n, n);
        EXPECT_EQ(DecodeBase64Text(EncodeBase64(bytes), true), bytes) << n;
    }
    EXPECT_EQ(DecodeBase64Text(EncodeBase64(all), true), all);
}

// --- values -----------------------------------------------------------------------------------

TEST(ValuesTest, ValueToTextKinds) {
    struct Named : TObject {};
    Named object;
    const int local = 0;
    // An object prints as its class name and its address in hexadecimal, built here with IntToHex.
    const std::string objectText =
        "Named(0x" + IntToHex(reinterpret_cast<std::uintptr_t>(&object), 4) + ")";
    struct Case {
        TVarRec value;
        std::string expected;
    } cases[] = {
        {std::int32_t{-7}, "-7"},
        {std::int64_t{1} << 40, "1099511627776"},
        {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
        {true, "TRUE"},
        {false, "FALSE"},
        {'x', "x"},
        {char32_t{0x0416}, "\xD0\x96"},
        {1.5, "1.5"},
        {TCurrency{12345}, "1.2345"},
        {TCurrency{-5000}, "-0.5"},
        {TCurrency{20000}, "2"},
        {"text", "text"},
        {TClassRef{"TPluginHost"}, "TPluginHost"},
        {TInterfaceRef{reinterpret_cast<const void*>(0xABCD)}, "0000ABCD"},
        {TVariant(std::string("v")), "v"},
        {static_cast<const TObject*>(&object), objectText},
        {static_cast<const void*>(reinterpret_cast<const char*>(0x12)), "Pointer(00000012)"},
    };
    (void)local;
    // Integers print in decimal, up to the full unsigned 64-bit range. Booleans print in capitals,
    // and a char32_t prints as UTF-8 (U+0416 becomes two bytes). A TCurrency holds
    // ten-thousandths, printed without trailing zeros: 12345 gives "1.2345", -5000 gives "-0.5"
    // and 20000 gives "2". Interface references and plain pointers print as eight hex digits, the
    // pointer inside "Pointer(...)".
    for (const auto& c : cases) EXPECT_EQ(ValueToText(c.value), c.expected);
}

TEST(ValuesTest, FloatsInGeneralFormat) {
    struct Case {
        double value;
        const char* expected;
    } cases[] = {
        {0, "0"},
        {1.5, "1.5"},
        {-2, "-2"},
        {0.1, "0.1"},
        {1e20, "1E20"},
        {1e-7, "1E-7"},
        {0.0001, "0.0001"},
        {0.00001, "1E-5"},
        {123456789012345.0, "123456789012345"},
        {1234567890123456.0, "1.23456789012346E15"},
        {1.0 / 3, "0.333333333333333"},
    };
    // At most 15 significant digits are printed: 1/3 gives fifteen 3s, and 1234567890123456 is
    // rounded to 1.23456789012346E15. Exponents use "E" with no plus sign or leading zeros. 0.0001
    // still prints plainly, but 0.00001 becomes "1E-5".
    for (const auto& c : cases) EXPECT_EQ(FloatToText(c.value), c.expected) << c.expected;
}

TEST(ValuesTest, VariantKinds) {
    struct Case {
        TVariant value;
        const char* expected;
    } cases[] = {
        {TVariant(), ""},
        {TVariant::Null(), ""},
        {TVariant(42), "42"},
        {TVariant(std::int64_t{-1}), "-1"},
        {TVariant(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
        {TVariant::OfType(varByte, std::int64_t{255}), "255"},
        {TVariant::OfType(varSingle, 0.5), "0.5"},
        {TVariant(2.25), "2.25"},
        {TVariant(TCurrency{15000}), "1.5"},
        {TVariant(TDateTime{2024, 1, 2, 3, 4, 5, 6}), "2024.01.02 03:04:05:006"},
        {TVariant("s"), "s"},
        {TVariant::OfType(varDispatch), "IDispatch"},
        {TVariant(true), "TRUE"},
    };
    // Empty and Null variants give "". Currency prints as in ValueToText, a date-time uses the
    // "yyyy.mm.dd hh:nn:ss:zzz" pattern, and a dispatch variant prints its type name.
    for (const auto& c : cases) EXPECT_EQ(VariantToText(c.value), c.expected) << c.expected;
}

TEST(ValuesTest, UnsupportedVariantNamesItsTypeCode) {
    try {
        VariantToText(TVariant::OfType(varUnknown));
        FAIL() << "no error";
    } catch (const EVariantError& e) {
        // The error text must carry the variant's type code in parentheses, which for varUnknown
        // is checked as "(13)".
        EXPECT_NE(std::string(e.what()).find("(13)"), std::string::npos) << e.what();
    }
}

// --- texts ------------------------------------------------------------------------------------

TEST(TextsTest, PosSplitBetweenIndent) {
    // PosText ignores letter case and counts positions from 1, searching from the given start. It
    // returns 0 when the text is absent, the start is past the end, or the searched text is longer
    // than the text.
    EXPECT_EQ(PosText("B", "abcb", 1), 2);
    EXPECT_EQ(PosText("b", "abcb", 3), 4);
    EXPECT_EQ(PosText("b", "abcb", 5), 0);
    EXPECT_EQ(PosText("bcbx", "abcb", 1), 0);

    std::string text = "Params=a=b";
    // SplitFirst returns the part before the first delimiter and leaves the rest in its argument;
    // without a delimiter it returns everything and empties the argument.
    EXPECT_EQ(SplitFirst(text, "="), "Params");
    EXPECT_EQ(text, "a=b");
    EXPECT_EQ(SplitFirst(text, ";"), "a=b");
    EXPECT_EQ(text, "");

    int start = 1;
    // The markers match without letter case, and start becomes the position where the value began
    // (5 for "1"), so passing 6 finds the next pair. An empty end marker takes the rest of the
    // text; a missing start marker gives "" and sets start to 0.
    EXPECT_EQ(TextBetween("x<A>1</a><a>2</a>", "<a>", "</A>", start), "1");
    EXPECT_EQ(start, 5);
    start = 6;
    EXPECT_EQ(TextBetween("x<A>1</a><a>2</a>", "<a>", "</A>", start), "2");
    start = 1;
    EXPECT_EQ(TextBetween("key: value", "key: ", "", start), "value");
    start = 1;
    EXPECT_EQ(TextBetween("abc", "z", "", start), "");
    EXPECT_EQ(start, 0);

    // Each line gets the indent, but nothing is added after a trailing separator; an empty indent
    // returns the text unchanged.
    EXPECT_EQ(IndentLines("a\r\nb", " ", "\r\n"), " a\r\n b");
    EXPECT_EQ(IndentLines("a\r\nb\r\n", "  ", "\r\n"), "  a\r\n  b\r\n");
    EXPECT_EQ(IndentLines("a\r\nb", "", "\r\n"), "a\r\nb");
}

TEST(TextsTest, DecimalIntegersOnly) {
    struct Case {
        const char* text;
        bool ok;
        std::int32_t value;
    } cases[] = {
        {.text = "11741", .ok = true, .value = 11741},
        {.text = "-5", .ok = true, .value = -5},
        {.text = "+7", .ok = true, .value = 7},
        {.text = "", .ok = false, .value = 0},
        {.text = "12a", .ok = false, .value = 0},
        {.text = "0x10", .ok = false, .value = 0},
        {.text = "$10", .ok = false, .value = 0},
        {.text = "99999999999", .ok = false, .value = 0},
        {.text = "++1", .ok = false, .value = 0},
        {.text = " 1", .ok = false, .value = 0},
    };
    // Unlike ReadInteger of the INI file, TryStrToInt refuses a leading space. It accepts one sign
    // only and refuses values that do not fit 32 bits; the value is checked only when parsing
    // succeeds.
    for (const auto& c : cases) {
        std::int32_t value = 0;
        EXPECT_EQ(TryStrToInt(c.text, value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

// --- memory and processes ---------------------------------------------------------------------

// Two pages of fresh memory, the second one without any access; unmapped early by Release.
class TGuardedPages {
public:
    // Maps two read-write pages in one call and then takes all access from the second. guarded_ is
    // true only when both steps succeed, so a failed allocation or protection shows through Ready.
    TGuardedPages() {
#ifdef _WIN32
        SYSTEM_INFO info{};
        ::GetSystemInfo(&info);
        page_ = info.dwPageSize;
        bytes_ = static_cast<char*>(
            ::VirtualAlloc(nullptr, 2 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old = 0;
        guarded_ = bytes_ && ::VirtualProtect(bytes_ + page_, page_, PAGE_NOACCESS, &old);
#else
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* mapped =
            mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        bytes_ = mapped == MAP_FAILED ? nullptr : static_cast<char*>(mapped);
        guarded_ = bytes_ && mprotect(bytes_ + page_, page_, PROT_NONE) == 0;
#endif
    }
    ~TGuardedPages() {
        Release();
    }
    TGuardedPages(const TGuardedPages&) = delete;
    TGuardedPages& operator=(const TGuardedPages&) = delete;

    bool Ready() const {
        return guarded_;
    }
    char* Bytes() const {
        return bytes_;
    }
    std::size_t Page() const {
        return page_;
    }
    // The released_ flag makes a second call do nothing, so an early Release followed by the
    // destructor never frees the pages twice. One call frees both pages.
    void Release() {
        if (!bytes_ || released_) return;
#ifdef _WIN32
        ::VirtualFree(bytes_, 0, MEM_RELEASE);
#else
        munmap(bytes_, 2 * page_);
#endif
        released_ = true;
    }

private:
    std::size_t page_ = 0;
    char* bytes_ = nullptr;
    bool guarded_ = false;
    bool released_ = false;
};

// A stack variable is readable but is not code; a function's address is both; null is not
// readable. The whole first page is readable, but a 16-byte range whose last 8 bytes lie in the
// no-access page is not. After Release, not even the first byte is.
TEST(MemoryTest, ReadableAndCodeRanges) {
    const int onStack = 1;
    EXPECT_TRUE(IsReadableMemory(&onStack, sizeof onStack));
    EXPECT_FALSE(IsCodeMemory(&onStack, sizeof onStack));
    const void* code = reinterpret_cast<const void*>(&IsCodeMemory);
    EXPECT_TRUE(IsCodeMemory(code, 16));
    EXPECT_TRUE(IsReadableMemory(code, 16));
    EXPECT_FALSE(IsReadableMemory(nullptr, 1));

    TGuardedPages pages;
    ASSERT_TRUE(pages.Ready());
    char* bytes = pages.Bytes();
    EXPECT_TRUE(IsReadableMemory(bytes, pages.Page()));
    EXPECT_FALSE(IsReadableMemory(bytes + pages.Page() - 8, 16));  // runs into the no-access page
    pages.Release();
    EXPECT_FALSE(IsReadableMemory(bytes, 1));
}

TEST(ProcessTest, FindsItselfByNameAndPath) {
    // Process id 0 has no path, and the test's own id gives the program's path. FindProcessByName
    // ignores letter case ("TOOLS_TESTS"), also accepts a full path, and returns 0 when nothing
    // matches.
    EXPECT_EQ(GetProcessImagePath(0), "");
    EXPECT_EQ(GetProcessImagePath(platform::CurrentProcessId()), GetExeFileName());
    // Other copies of this runner may be running in parallel: any of them is a right answer.
    const int byName = FindProcessByName(std::string("TOOLS_TESTS") + kExeSuffix);
    ASSERT_NE(byName, 0);
    // A copy that ended between the search and this look has no path any more.
    const std::string path = GetProcessImagePath(byName);
    if (byName == platform::CurrentProcessId() || !path.empty()) {
        EXPECT_EQ(path, GetExeFileName());
    }
    EXPECT_NE(FindProcessByName(GetExeFileName()), 0);
    EXPECT_EQ(FindProcessByName("surely-no-such-process"), 0);
}

}  // namespace
}  // namespace nelvo
