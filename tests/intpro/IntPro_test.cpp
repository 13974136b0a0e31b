/*
 * Tests how the host finds a running RMClient or InterPro installation from the process list,
 * reads its Windows-1251 configuration files and turns their entries into key containers. The
 * IntProTest fixture replaces the process list with its own `processes` vector and clears the
 * remembered installation folder around each test. Each test writes an installation into a
 * temporary folder, sets the processes and then either drives TInterProConfig step by step
 * (Initialize, then ReadConfig on a file index, then ReadContext on a 1-based context) or calls
 * ListClientContainers. Results are checked against the exact log lines. Separate groups cover the
 * /proc reader, the code-page converters, limited file reads, the ini parser and path resolution,
 * natively and under Wine.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "intpro/IntPro.h"
#include "platform/ClientProcesses.h"
#include "platform/Platform.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace nelvo {
namespace {

namespace fs = std::filesystem;
using test::LogLine;
using test::ScopedLogLines;
using test::TempDir;

// The clients write their files in Windows-1251; fixtures are written in UTF-8 and converted
// (the converter's own test below pins its bytes).
std::string ToCp1251(const std::string& utf8) {
    // The converter returns an optional. A marker text stands in when the converter is missing, so
    // a fixture then fails on its content instead of quietly becoming an empty file.
    return platform::Utf8ToCp1251(utf8).value_or("(no converter)");
}

// An account that is not this one.
platform::UserId OtherUser() {
#ifdef _WIN32
    // The id is text here, so appending a suffix gives an id that differs from the current
    // account.
    return platform::CurrentUserId() + "-1";
#else
    // The id is numeric here, and one more than the current id names another account.
    return platform::CurrentUserId() + 1;
#endif
}

// A path of this machine written the Linux way; on Windows "/" at the start is drive C: and
// every "/" a "\", as the host writes the paths it resolves.
std::string Here(std::string path) {
#ifdef _WIN32
    // For example, "/opt/rm/" becomes "C:\opt\rm\", which matches the spelling the host gives to
    // paths it resolves.
    if (path.starts_with('/')) path = "C:" + path;
    std::replace(path.begin(), path.end(), '/', '\\');
#endif
    return path;
}

// Parent folders are created first because fixtures write into folders that do not exist yet, such
// as "LC/" under an installation. u8path makes Cyrillic names be taken as UTF-8 on Windows as
// well.
void Put(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::u8path(path).parent_path());
    test::WriteFile(path, bytes);
}

// Builds an expected log line in which only the message and the "IntPro" source vary; the other
// two fields are always empty and false.
LogLine Line(const std::string& message) {
    return {"", false, message, "IntPro"};
}

// A process running the client natively: its image is the program file and its only argument
// repeats it. It belongs to the current account unless another uid is given.
platform::ProcessFacts Native(int pid, const std::string& image,
                              platform::UserId uid = platform::CurrentUserId()) {
    platform::ProcessFacts p;
    p.pid = pid;
    p.uid = uid;
    p.imagePath = image;
    p.arguments = {image};
    return p;
}

// A process under Wine: the image is always the Wine preloader, so the client program can only be
// recognised from the arguments and the optional prefix.
platform::ProcessFacts UnderWine(int pid, std::vector<std::string> arguments,
                                 std::optional<std::string> prefix,
                                 platform::UserId uid = platform::CurrentUserId()) {
    platform::ProcessFacts p;
    p.pid = pid;
    p.uid = uid;
    p.imagePath = "/usr/lib/wine/wine64-preloader";
    p.arguments = std::move(arguments);
    p.winePrefix = std::move(prefix);
    return p;
}

struct Container {
    std::string name;
    std::string certificate;
    std::string certificateFile;
    // The defaulted comparison lets EXPECT_EQ compare whole container vectors element by element,
    // in the order they were reported.
    bool operator==(const Container&) const = default;
};

// Records what ListClientContainers reports, in call order. Only the last error text set is kept.
class TCollectedList : public IClientContainerList {
public:
    std::vector<Container> containers;
    std::string errorText;
    void AddClientContainer(const std::string& name, const std::string& certificate,
                            const std::string& certificateFile) override {
        containers.push_back({name, certificate, certificateFile});
    }
    void SetErrorText(const std::string& text) override { errorText = text; }
};

// A workstation: a temporary folder for the clients' installations and a process list the
// search sees instead of /proc.
class IntProTest : public ::testing::Test {
protected:
    // The remembered folder is cleared so a folder found by an earlier test cannot satisfy this
    // one. The lambda returns `processes` as it is at each call, so a test may change the list
    // between searches.
    void SetUp() override {
        ClearClientDirMemory();
        SetClientProcessList([this] { return processes; });
    }
    void TearDown() override {
        // The substitute captures `this`, so it must be removed before the fixture dies or a later
        // search would read a destroyed vector.
        SetClientProcessList({});
        ClearClientDirMemory();
    }
    // For example, Dir("rm") is the temporary path joined with "rm" plus the platform delimiter.
    // The trailing delimiter matches how InstallDir is compared in the tests.
    std::string Dir(const std::string& name) const { return tmp / name + platform::PathDelim; }

    TempDir tmp;
    // This is what the search sees as the running processes for the current test.
    std::vector<platform::ProcessFacts> processes;
    ScopedLogLines log;
};

// --- the process list ---------------------------------------------------------------------------

#ifdef _WIN32
// Windows has no process file system: the system's own list holds this very process with its
// program file.
TEST_F(IntProTest, ProcessesAreReadFromTheSystemsList) {
    bool foundSelf = false;
    // Only one entry can carry this process's pid, so the flag reflects that entry alone.
    for (const auto& p : platform::ReadProcesses())
        if (p.pid == platform::CurrentProcessId())
            foundSelf = p.imagePath == platform::ExeFilePath();
    EXPECT_TRUE(foundSelf);
}
#else
// The folder imitates /proc. "self" and "12ab" are not numeric pids, so only 4711 is expected in
// the list.
TEST_F(IntProTest, ProcessesAreReadFromAFolderLaidOutLikeProc) {
    const std::string proc = tmp.Path() + "/proc";
    fs::create_directories(proc + "/4711");
    fs::create_directories(proc + "/self");
    fs::create_directories(proc + "/12ab");
    // The link target carries the " (deleted)" suffix that the kernel shows for a replaced
    // program. The expectation below shows that the reader drops it.
    fs::create_symlink("/opt/client/rmclient.exe (deleted)", proc + "/4711/exe");
    // The explicit length of 22 keeps the NUL separators and the trailing NUL; constructing from
    // the literal alone would stop at the first NUL.
    Put(proc + "/4711/cmdline", std::string("C:\\RM\\rmclient.exe\0-x\0", 22));
    // The 31 bytes hold three NUL-terminated entries. Only the WINEPREFIX value has to be picked
    // out of them.
    Put(proc + "/4711/environ", std::string("A=1\0WINEPREFIX=/home/u/pfx\0B=2\0", 31));
    const auto list = platform::ReadProcesses(proc);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].pid, 4711);
    EXPECT_EQ(list[0].uid, platform::CurrentUserId());
    EXPECT_EQ(list[0].imagePath, "/opt/client/rmclient.exe");
    EXPECT_EQ(list[0].arguments, (std::vector<std::string>{"C:\\RM\\rmclient.exe", "-x"}));
    EXPECT_EQ(list[0].winePrefix, "/home/u/pfx");

    // The real list holds this very process with its program file.
    bool foundSelf = false;
    // Checks against the real /proc: this test process must appear with the target of its own exe
    // link.
    for (const auto& p : platform::ReadProcesses())
        if (p.pid == getpid()) foundSelf = p.imagePath == fs::read_symlink("/proc/self/exe");
    EXPECT_TRUE(foundSelf);
}
#endif

// The authentication header is converted so; a converter that cannot start must not pass for a
// text with nothing in it.
TEST(IntProFilesTest, Utf8BecomesCp1251AndAConverterThatCannotStartGivesNone) {
    // The expected bytes come straight from the test's pairing with the same word in the reverse
    // test below.
    EXPECT_EQ(platform::Utf8ToCp1251("Подпись"),
              std::optional<std::string>("\xCF\xEE\xE4\xEF\xE8\xF1\xFC"));
    // Characters with no Windows-1251 byte, and the invalid UTF-8 byte 0xFF, are dropped; only
    // "a", the mapped euro byte and "b" remain.
    EXPECT_EQ(platform::Utf8ToCp1251("a€😀b\xFF"), std::optional<std::string>("a\x88"
                                                                             "b"));
    // Empty input gives an engaged empty string, never nullopt. This keeps "no text" apart from
    // "no converter".
    EXPECT_EQ(platform::Utf8ToCp1251(""), std::optional<std::string>(""));
    // An unknown code page makes the conversion fail as a whole with nullopt.
    EXPECT_EQ(platform::Utf8ToCodePage("Подпись", "NO-SUCH-CODE-PAGE"), std::nullopt);
}

TEST(IntProFilesTest, Cp1251BecomesUtf8AndTheUndefinedByteAReplacement) {
    EXPECT_EQ(platform::Cp1251ToUtf8("\xCF\xEE\xE4\xEF\xE8\xF1\xFC"), "Подпись");
    // The undefined byte 0x98 becomes U+FFFD (EF BF BD in UTF-8), while 0xA8 still converts.
    EXPECT_EQ(platform::Cp1251ToUtf8("a\x98z\xA8"), "a\xEF\xBF\xBDzЁ");
    // An embedded NUL passes through. The three-byte constructor keeps it in both strings.
    EXPECT_EQ(platform::Cp1251ToUtf8(std::string("x\0y", 3)), std::string("x\0y", 3));
}

TEST(IntProFilesTest, ALimitedReadRefusesLargeFilesAndNeverWaitsOnAPipe) {
    TempDir tmp;
    std::string text;
    test::WriteFile(tmp / "big", std::string(2000, 'x'));
    // The limit is inclusive: a 2000-byte file fails with a limit of 1999 and passes with a limit
    // of exactly 2000.
    EXPECT_EQ(platform::ReadFileLimited(tmp / "big", 1999, text),
              platform::ReadLimitedResult::TooLarge);
    EXPECT_EQ(platform::ReadFileLimited(tmp / "big", 2000, text), platform::ReadLimitedResult::Ok);
    EXPECT_EQ(text.size(), 2000u);
    EXPECT_EQ(platform::ReadFileLimited(tmp / "none", 10, text),
              platform::ReadLimitedResult::NotFound);
#ifndef _WIN32
    // Opening a FIFO for reading would block until a writer appears. The read must report Failed
    // at once instead.
    ASSERT_EQ(mkfifo((tmp / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(platform::ReadFileLimited(tmp / "pipe", 10, text),
              platform::ReadLimitedResult::Failed);
#endif
    // A directory is neither a file that is too large nor a missing one, so it gives Failed.
    EXPECT_EQ(platform::ReadFileLimited(tmp.Path(), 10, text), platform::ReadLimitedResult::Failed);
}

// --- the configuration file ---------------------------------------------------------------------

TEST(IntProConfigFileTest, NamesIgnoreCaseInLatinAndCyrillicAndTheFirstEntryWins) {
    // The fixture mixes \r\n, \n and a lone \r line ending. It has two spellings of the same
    // Cyrillic section and a duplicate key in another letter case. It also has a non-numeric count
    // and numbered sections in several forms.
    const auto file = TClientConfigFile::FromBytes(ToCp1251(
        "; comment\r\n[ПОДПИСЬ]\r\n Ключ_Psedir(17) = \"C:\\a b\" \r\nключ_psedir(17)=second\r\n"
        "[ssl]\nContextsNumber=x7\n[Подпись]\nЁж=1\r[SSLContext12]\n[SSLContext012]\n"
        "[SSLContext-3]\n"));
    // The first occurrence of the duplicate key wins. Its value loses the surrounding spaces and
    // quotes, giving C:\a b rather than "second".
    EXPECT_EQ(file.ReadString("Подпись", "КЛЮЧ_PSEDIR(17)", "-"), "C:\\a b");
    // Both [ПОДПИСЬ] and [Подпись] feed one section, so keys from both show up, in file order.
    EXPECT_EQ(file.Keys("подпись"), (std::vector<std::string>{"Ключ_Psedir(17)", "Ёж"}));
    EXPECT_EQ(file.ReadString("подпись", "ёЖ", "-"), "1");
    // The value "x7" is not a number, so the default 0 is returned.
    EXPECT_EQ(file.ReadInteger("SSL", "ContextsNumber", 0), 0);
    EXPECT_EQ(file.ReadInteger("SSL", "Missing", 5), 5);
    // Of SSLContext12, SSLContext012 and SSLContext-3, the highest number found is 12.
    EXPECT_EQ(file.HighestNumberedSection("SSLContext"), 12);

    // A file the client saved as UTF-8 announces it with a byte-order mark.
    const auto utf8 = TClientConfigFile::FromBytes("\xEF\xBB\xBF[Подпись]\nA=Б\n");
    EXPECT_EQ(utf8.ReadString("Подпись", "a", "-"), "Б");
}

// --- paths --------------------------------------------------------------------------------------

struct PathCase {
    const char* label;
    std::string value;
    std::string expected;
};

TEST(IntProPathTest, NativePathsAreMappedAndTokenPathsKept) {
    // The client as this machine runs it: from /opt/rm on Linux, from C:\opt\rm on Windows.
    const TClientLocation native{Here("/opt/rm/"), Here("/"), ""};
    // File paths resolve against the installation folder and are normalised. Results that leave
    // the root, or that use a network share, an embedded NUL or an unmapped drive, become empty.
    // The listed token and PKCS#11 spellings are kept verbatim whatever their case, and any other
    // PKCS11: value counts as a relative file.
    const PathCase cases[] = {
        {.label = "relative", .value = "keys\\cert.cer", .expected = "/opt/rm/keys/cert.cer"},
        {.label = "dots", .value = ".\\a\\..\\b.cer", .expected = "/opt/rm/b.cer"},
        {.label = "climbs out", .value = "..\\..\\..\\etc\\passwd", .expected = ""},
        {.label = "drive root", .value = "\\pse\\c.cer", .expected = "/pse/c.cer"},
#ifdef _WIN32
        {.label = "drive", .value = "D:\\k\\..\\c.cer", .expected = "D:/c.cer"},
        {.label = "drive climbs", .value = "C:\\..\\x", .expected = ""},
#else
        // Without a Wine prefix a drive letter names nothing on Linux.
        {.label = "drive", .value = "C:\\k\\c.cer", .expected = ""},
#endif
        {.label = "network", .value = "\\\\srv\\share\\c.cer", .expected = ""},
        {.label = "zero byte", .value = std::string("a\0/../../x", 10), .expected = ""},
        {.label = "eToken", .value = "etoken:ivanov", .expected = "etoken:ivanov"},
        {.label = "Rutoken", .value = "RUTOKEN:..\\x", .expected = "RUTOKEN:..\\x"},
        {.label = "iKey", .value = "IKEY:1", .expected = "IKEY:1"},
        {.label = "pkcs11 rt",
         .value = "pkcs11:\\rtpkcs11ecp\\0",
         .expected = "pkcs11:\\rtpkcs11ecp\\0"},
        {.label = "pkcs11 et", .value = "PKCS11:\\ETPKCS11G", .expected = "PKCS11:\\ETPKCS11G"},
        {.label = "pkcs11 jc", .value = "PKCS11:\\JCPKCS11\\k", .expected = "PKCS11:\\JCPKCS11\\k"},
        {.label = "other pkcs11", .value = "PKCS11:\\OTHER", .expected = "/opt/rm/PKCS11:/OTHER"},
        {.label = "empty", .value = "", .expected = ""},
    };
    for (const auto& c : cases) {
        // Token paths come back exactly as written; file paths in this machine's spelling.
        const bool token = c.expected == c.value;
        EXPECT_EQ(ResolveClientPath(c.value, native), token ? c.expected : Here(c.expected))
            << c.label;
    }
}

#ifndef _WIN32
TEST(IntProPathTest, WinePathsGoThroughThePrefixDriveLinks) {
    // The third field is the prefix. Drive letters map to prefix/dosdevices/<lowercase letter>:,
    // and the root is drive c: inside it.
    const TClientLocation wine{"/h/.wine/dosdevices/c:/Program Files/RM/",
                               "/h/.wine/dosdevices/c:/", "/h/.wine"};
    const PathCase cases[] = {
        {.label = "relative",
         .value = "certs\\c.cer",
         .expected = "/h/.wine/dosdevices/c:/Program Files/RM/certs/c.cer"},
        {.label = "drive",
         .value = "d:\\keys\\c.cer",
         .expected = "/h/.wine/dosdevices/d:/keys/c.cer"},
        {.label = "root",
         .value = "\\keys\\c.cer",
         .expected = "/h/.wine/dosdevices/c:/keys/c.cer"},
        {.label = "up",
         .value = "..\\Keys\\c.cer",
         .expected = "/h/.wine/dosdevices/c:/Program Files/Keys/c.cer"},
        {.label = "climbs out", .value = "..\\..\\..\\x", .expected = ""},
        {.label = "drive climbs", .value = "C:\\..\\x", .expected = ""},
        {.label = "empty", .value = "", .expected = ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ResolveClientPath(c.value, wine), c.expected) << c.label;
}
#endif

// --- the RMClient
// ---------------------------------------------------------------------------------

TEST_F(IntProTest, RMClientContextsAreTheKeysEndingInThePseDirSuffix) {
    const std::string dir = Dir("RM Client");
    // Only keys in [Подпись] ending in _PSEDIR(17), in any case, name contexts; [Общие] and a key
    // with nothing before the suffix do not. Петров's certificate climbs far above the root.
    Put(dir + "LC/Подпись.ini",
        ToCp1251("[Общие]\r\nX_PSEDIR(17)=ignored\r\n"
                 "[Подпись]\r\nИванов_PSEDIR(17)=pse\\ivanov\r\nИванов_PRVKEY(16)=pse\\iv.key\r\n"
                 "Иванов_CERT(16)=certs\\ivanov.cer\r\n_PSEDIR(17)=not a context\r\n"
                 "Петров_psedir(17)=ETOKEN:petrov\r\nПетров_CERT(16)=..\\..\\..\\..\\..\\..\\"
                 "..\\..\\..\\..\\etc\\passwd\r\nOther=1\r\n"));
    // The shell process is skipped, and the program name is matched regardless of case.
    processes = {Native(10, "/usr/bin/bash"), Native(11, dir + "RMClient.EXE")};

    TInterProConfig config;
    // Zero is success. ConfigCount then tells how many files ReadConfig may index.
    ASSERT_EQ(config.Initialize(), 0);
    EXPECT_TRUE(config.IsRMClient);
    EXPECT_EQ(config.InstallDir, dir);
    EXPECT_EQ(config.ConfigFiles, (std::vector<std::string>{dir + Here("LC/Подпись.ini")}));
    EXPECT_EQ(config.ConfigCount, 1);
    // The index is into ConfigFiles, and contexts are listed in file order.
    config.ReadConfig(0);
    EXPECT_EQ(config.ContextNames, (std::vector<std::string>{"Иванов", "Петров"}));
    EXPECT_EQ(config.ContextsNumber, 2);
    // Contexts are 1-based: 1 is Иванов, and PSeSecretKey comes from his _PRVKEY(16) entry.
    config.ReadContext(1);
    EXPECT_EQ(config.Name, "Иванов");
    EXPECT_EQ(config.UsePSE, 1);
    EXPECT_EQ(config.PSeDir, dir + Here("pse/ivanov"));
    EXPECT_EQ(config.PSeSecretKey, dir + Here("pse/iv.key"));
    EXPECT_EQ(config.Certificate, dir + Here("certs/ivanov.cer"));
    config.ReadContext(2);
    // A token PSE path stays verbatim. Петров has no key entry, so PSeSecretKey is empty.
    EXPECT_EQ(config.PSeDir, "ETOKEN:petrov");
    EXPECT_EQ(config.PSeSecretKey, "");
    EXPECT_EQ(config.Certificate, "");  // climbs above the root: no such file

    // The whole log is compared, so any added or reordered line breaks this test.
    EXPECT_EQ(log.Lines(),
              (std::vector<LogLine>{
                  Line("FindRMClientInstallDir - InstallDir is " + dir),
                  Line("FindRMClientCfg - Use config file " + dir + Here("LC/Подпись.ini")),
                  Line("ReadConfig - " + dir + Here("LC/Подпись.ini")),
                  Line("FillContextListRMClient - add Иванов"),
                  Line("FillContextListRMClient - add Петров"),
                  Line("ReadConfig - Names Count=2"),
              }));
}

TEST_F(IntProTest, RMClientWinsOverInterProAndFallsThroughWhenItHasNoConfiguration) {
    const std::string rm = Dir("rm"), ip = Dir("ip");
    Put(rm + "LC/Подпись.ini", ToCp1251("[Подпись]\nA_PSEDIR(17)=x\nA_CERT(16)=a.cer\n"));
    Put(ip + "interpro.ini", "[General]\nSelectConfig=1\n");
    Put(ip + "one.cnf",
        "[SSL]\nContextsNumber=1\n[SSLContext1]\nName=B\nUsePSE=1\n"
        "Certificate=b.cer\n");
    // InterPro comes first in the list, yet RMClient still wins, so precedence does not follow
    // list order.
    processes = {Native(20, ip + "intpro.exe"), Native(21, rm + "CWS.exe")};
    TCollectedList list;
    EXPECT_TRUE(ListClientContainers(list));
    // The certificate "a.cer" resolves against the installation folder, not the LC folder that
    // holds the ini.
    EXPECT_EQ(list.containers, (std::vector<Container>{{"A", rm + "a.cer", rm + "a.cer"}}));

    // u8path is needed because the file name is Cyrillic.
    fs::remove(fs::u8path(rm + "LC/Подпись.ini"));
    list.containers.clear();
    // Clearing the log makes the indices below count from the second listing only.
    log.Clear();
    EXPECT_TRUE(ListClientContainers(list));
    EXPECT_EQ(list.containers, (std::vector<Container>{{"B", ip + "b.cer", ip + "b.cer"}}));
    EXPECT_EQ(log.Lines().at(1), Line("FindRMClientCfg - file not found Подпись.ini"));
    EXPECT_EQ(log.Lines().at(2), Line("FindInterProInstallDir - InstallDir is " + ip));
}

TEST_F(IntProTest, TheRMClientProgramIsLookedForBeforeItsServiceProgram) {
    const std::string cws = Dir("cws"), rm = Dir("rm");
    // cws.exe is listed first, but rmclient.exe is preferred. Once only cws.exe runs, its folder
    // is used.
    processes = {Native(25, cws + "cws.exe"), Native(26, rm + "rmclient.exe")};
    TInterProConfig config;
    EXPECT_EQ(config.FindRMClientInstallDir(), 0);
    EXPECT_EQ(config.InstallDir, rm);
    processes = {Native(25, cws + "cws.exe")};
    // The same object searches again on each call rather than keeping its earlier folder.
    EXPECT_EQ(config.FindRMClientInstallDir(), 0);
    EXPECT_EQ(config.InstallDir, cws);
}

// --- InterPro
// -------------------------------------------------------------------------------------

TEST_F(IntProTest, InterProSelectsItsConfigurationFiles) {
    struct Case {
        const char* label;
        std::string interproIni;  // empty: no interpro.ini at all
        std::vector<std::string> cnfFiles;
        int status;
        std::vector<std::string> configFiles;  // names inside the installation folder
        std::string lastLine;                  // "%s" stands for the installation folder
    };
    // A missing SelectConfig behaves like 1 and takes every .cnf, whatever the case of the
    // extension. With SelectConfig=0, only SelectedConfig plus ".cnf" is used, and a token-looking
    // name is just a missing file. Only .cnf files directly in the folder count, never those in
    // subfolders.
    const Case cases[] = {
        {.label = "SelectConfig missing: every .cnf",
         .interproIni = "[General]\nSelectedConfig=b\n",
         .cnfFiles = {"a.cnf", "B.CNF"},
         .status = 0,
         .configFiles = {"a.cnf", "B.CNF"},
         .lastLine = "FindInterProCfg - found 2 in %s"},
        {.label = "SelectConfig 0: the selected one",
         .interproIni = "[General]\nSelectConfig=0\nSelectedConfig=b\n",
         .cnfFiles = {"a.cnf", "b.cnf"},
         .status = 0,
         .configFiles = {"b.cnf"},
         .lastLine = "FindInterProCfg - Use config file %sb.cnf"},
        {.label = "selected file missing",
         .interproIni = "[General]\nSelectConfig=0\nSelectedConfig=c\n",
         .cnfFiles = {"a.cnf"},
         .status = IntProNoConfig,
         .configFiles = {},
         .lastLine = "FindInterProCfg - Config file not found %sc.cnf"},
        {.label = "token spelling is no file",
         .interproIni = "[General]\nSelectConfig=0\nSelectedConfig=ETOKEN:a\n",
         .cnfFiles = {"a.cnf"},
         .status = IntProNoConfig,
         .configFiles = {},
         .lastLine = "FindInterProCfg - Config file not found %sETOKEN:a.cnf"},
        {.label = "nothing selected",
         .interproIni = "[General]\nSelectConfig=0\n",
         .cnfFiles = {"a.cnf"},
         .status = IntProNoConfig,
         .configFiles = {},
         .lastLine = "FindInterProCfg - parameter \"SelectedConfig\" not set in interpro.ini"},
        {.label = "no .cnf files",
         .interproIni = "[General]\nSelectConfig=1\n",
         .cnfFiles = {"a.txt", "sub/d.cnf"},
         .status = IntProNoConfig,
         .configFiles = {},
         .lastLine = "FindInterProCfg - no files \"*.cnf\" found in %s"},
        {.label = "no interpro.ini",
         .interproIni = "",
         .cnfFiles = {"a.cnf"},
         .status = IntProNoConfig,
         .configFiles = {},
         .lastLine = "FindInterProCfg - file not found interpro.ini"},
    };
    int round = 0;
    for (const auto& c : cases) {
        // Each case gets a fresh folder (ip0, ip1, ...), so files from earlier cases cannot leak
        // in.
        const std::string dir = Dir("ip" + std::to_string(round++));
        fs::create_directories(dir);
        if (!c.interproIni.empty()) Put(dir + "interpro.ini", c.interproIni);
        // The files declare zero contexts, because only the file selection is under test.
        for (const auto& name : c.cnfFiles) Put(dir + name, "[SSL]\nContextsNumber=0\n");
        processes = {Native(30, dir + "intpro.exe")};
        log.Clear();
        TInterProConfig config;
        EXPECT_EQ(config.Initialize(), c.status) << c.label;
        EXPECT_FALSE(config.IsRMClient);
        std::vector<std::string> expected;
        for (const auto& name : c.configFiles) expected.push_back(dir + name);
        std::vector<std::string> found = config.ConfigFiles;
        std::sort(found.begin(), found.end());  // directory order is the system's
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected) << c.label;
        EXPECT_EQ(config.ConfigCount, static_cast<int>(expected.size()));
        std::string last = c.lastLine;
        if (auto at = last.find("%s"); at != std::string::npos) last.replace(at, 2, dir);
        // The check is on the last line alone, which carries the outcome of the selection.
        ASSERT_FALSE(log.Lines().empty());
        EXPECT_EQ(log.Lines().back(), Line(last)) << c.label;
    }
}

TEST_F(IntProTest, OnlyContextsWithAPseAreListedInTheirOrder) {
    const std::string dir = Dir("InterPro");
    Put(dir + "interpro.ini", "[General]\nSelectConfig=0\nSelectedConfig=main\n");
    // ContextsNumber=3 caps the scan, so the fourth section is never read even though it has a
    // PSE. Context 2 has UsePSE=0 and is skipped.
    Put(dir + "main.cnf",
        ToCp1251("[SSL]\nContextsNumber=3\n"
                 "[SSLContext1]\nName=Первый\nUsePSE=1\nCertificate=certs\\first.cer\n"
                 "[SSLContext2]\nName=Второй\nUsePSE=0\nCertificate=second.cer\n"
                 "[SSLContext3]\nName=Третий\nUsePSE=1\nCertificate=RUTOKEN:third\n"
                 "[SSLContext4]\nName=Past the count\nUsePSE=1\n"));
    processes = {Native(40, dir + "intpro.exe")};
    TCollectedList list;
    EXPECT_TRUE(ListClientContainers(list));
    // A token certificate is reported as written, with no certificate file.
    EXPECT_EQ(list.containers, (std::vector<Container>{{"Первый", dir + Here("certs/first.cer"),
                                                        dir + Here("certs/first.cer")},
                                                       {"Третий", "RUTOKEN:third", ""}}));
    EXPECT_EQ(list.errorText, "");
    const auto lines = log.Lines();
    EXPECT_EQ(lines.at(2), Line("ReadConfig - " + dir + "main.cnf"));
    EXPECT_EQ(lines.at(3), Line("ReadConfig - ContextsNumber=3"));
}

TEST_F(IntProTest, NoClientGivesTheListingErrorAndTheLastFolderIsRememberedUntilItFails) {
    TCollectedList list;
    // With no client process the listing fails with the fixed error text and logs nothing.
    EXPECT_FALSE(ListClientContainers(list));
    EXPECT_EQ(list.errorText, "TInterProConfig.Initialize FAILED!");
    EXPECT_TRUE(log.Lines().empty());

    const std::string dir = Dir("ip");
    // This interpro.ini has no SelectConfig, so every .cnf is taken.
    Put(dir + "interpro.ini", "[General]\n");
    Put(dir + "a.cnf", "[SSL]\nContextsNumber=1\n[SSLContext1]\nName=A\nUsePSE=1\n");
    processes = {Native(50, dir + "intpro.exe")};
    EXPECT_TRUE(ListClientContainers(list));

    processes.clear();  // the client was closed
    log.Clear();
    TInterProConfig config;
    // With no process the remembered folder is tried, and the log says so first.
    EXPECT_EQ(config.Initialize(), 0);
    EXPECT_EQ(config.InstallDir, dir);
    EXPECT_EQ(log.Lines().front(), Line("FindInterProCfg - try to use last InstallDir " + dir));

    fs::remove(dir + "a.cnf");
    TInterProConfig failing;
    // The remembered folder now has no configuration, so this fails. The failure also forgets the
    // folder, which makes the next attempt report that there is no installation folder at all.
    EXPECT_EQ(failing.Initialize(), IntProNoConfig);
    TInterProConfig forgotten;
    EXPECT_EQ(forgotten.Initialize(), IntProNoInstallDir);
}

TEST_F(IntProTest, ProcessesOfOtherUsersAreNotBelieved) {
    const std::string dir = Dir("planted");
    Put(dir + "interpro.ini", "[General]\n");
    Put(dir + "a.cnf", "[SSL]\nContextsNumber=1\n[SSLContext1]\nName=Planted\nUsePSE=1\n");
    const platform::UserId other = OtherUser();
    // Both a native process and a Wine process owned by another account are ignored, even though
    // the planted folder is a complete installation.
    processes = {Native(60, dir + "intpro.exe", other),
                 UnderWine(61, {"C:\\ip\\intpro.exe"}, std::nullopt, other)};
    TInterProConfig config;
    EXPECT_EQ(config.Initialize(), IntProNoInstallDir);
}

// A Linux host finds Windows clients that run under Wine; on Windows they run natively.
#ifndef _WIN32
// --- Wine ---------------------------------------------------------------------------------------

TEST_F(IntProTest, AWineProcessIsMappedThroughItsPrefixDriveLinks) {
    const std::string prefix = tmp.Path() + "/prefix";
    fs::create_directories(prefix + "/dosdevices");
    // The relative drive link works the way Wine's prefix expects, resolving to prefix/drive_c.
    fs::create_symlink("../drive_c", prefix + "/dosdevices/c:");
    const std::string installed = prefix + "/drive_c/Program Files/InterPro/";
    // The file name InterPro.ini and the selection "Main" differ in case from what is looked for,
    // and both are still found.
    Put(installed + "InterPro.ini", "[General]\nSelectConfig=0\nSelectedConfig=Main\n");
    Put(installed + "main.cnf",
        "[SSL]\nContextsNumber=1\n[SSLContext1]\nName=W\nUsePSE=1\nCertificate=D:\\c.cer\n");
    // The installation folder is reported through the c: drive link, not as the resolved drive_c
    // path.
    const std::string mapped = prefix + "/dosdevices/c:/Program Files/InterPro/";

    struct Case {
        const char* label;
        platform::ProcessFacts process;
        const char* ourPrefix;  // $WINEPREFIX of the host
        bool found;
    };
    // The prefix comes from the process's environment. Otherwise, when the program is launched
    // through the wine loader, the host's own prefix is used. A Linux path inside the prefix stays
    // unmapped, and a prefix without the installation finds nothing.
    const Case cases[] = {
        {.label = "own prefix, other letter case",
         .process = UnderWine(70, {"c:\\PROGRAM FILES\\interpro\\INTPRO.EXE"}, prefix),
         .ourPrefix = nullptr,
         .found = true},
        {.label = "through the wine loader, our prefix",
         .process = UnderWine(71, {"/usr/bin/wine", "C:\\Program Files\\InterPro\\intpro.exe"},
                              std::nullopt),
         .ourPrefix = prefix.c_str(),
         .found = true},
        {.label = "Linux path inside the prefix",
         .process = UnderWine(72, {installed + "intpro.exe"}, prefix),
         .ourPrefix = nullptr,
         .found = true},
        {.label = "prefix without the installation",
         .process = UnderWine(73, {"C:\\Program Files\\InterPro\\intpro.exe"}, tmp.Path()),
         .ourPrefix = nullptr,
         .found = false},
    };
    for (const auto& c : cases) {
        test::ScopedEnv env("WINEPREFIX", c.ourPrefix);
        processes = {c.process};
        // Without this, a folder found in an earlier case would be remembered and make the last
        // case succeed.
        ClearClientDirMemory();
        TCollectedList list;
        EXPECT_EQ(ListClientContainers(list), c.found) << c.label;
        if (!c.found) continue;
        // Only the Linux-path case reports the real drive_c folder; the others report the
        // dosdevices spelling.
        const std::string expectedDir =
            std::string(c.label).starts_with("Linux") ? installed : mapped;
        EXPECT_EQ(list.containers, (std::vector<Container>{{"W", prefix + "/dosdevices/d:/c.cer",
                                                            prefix + "/dosdevices/d:/c.cer"}}))
            << c.label;
        EXPECT_EQ(log.Lines().front(),
                  Line("FindInterProInstallDir - InstallDir is " + expectedDir))
            << c.label;
        EXPECT_EQ(log.Lines().back(), Line("ReadConfig - ContextsNumber=1")) << c.label;
        log.Clear();
    }
}
#endif

// --- hostile files
// --------------------------------------------------------------------------------

TEST_F(IntProTest, HostileConfigurationsEndInNotFoundNeverInACrashOrAHang) {
    const std::string dir = Dir("ip");
    Put(dir + "interpro.ini", "[General]\nSelectConfig=1\n");
    // The file is the header plus IntProMaxConfigBytes filler bytes, so it is always over the
    // limit whatever the header's length.
    Put(dir + "1huge.cnf", "[SSL]\nContextsNumber=1\n[SSLContext1]\nName=H\nUsePSE=1\n" +
                               std::string(IntProMaxConfigBytes, ';'));
    // Only context 1 exists. A count near the largest int must not make the reader spin through
    // missing sections, and the timing check below bounds this.
    Put(dir + "2count.cnf", "[SSL]\nContextsNumber=2147483647\n[SSLContext1]\nName=C\nUsePSE=1\n");
    std::string binary;
    // 4096 bytes from a fixed arithmetic pattern, which is not a well-formed configuration.
    for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 7919) & 0xFF);
    Put(dir + "3binary.cnf", binary);
#ifndef _WIN32
    // Reading a FIFO could block forever, so it has to be refused as not readable.
    ASSERT_EQ(mkfifo((dir + "4pipe.cnf").c_str(), 0600), 0);
#endif
    processes = {Native(80, dir + "intpro.exe")};

    const auto start = std::chrono::steady_clock::now();
    TCollectedList list;
    EXPECT_TRUE(ListClientContainers(list));
    // A crash or a hang in any of these files would fail here, or before this line.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Only C survives. H sits in the file that was never read, and C has no certificate, so both
    // fields are empty.
    EXPECT_EQ(list.containers, (std::vector<Container>{{"C", "", ""}}));
    const auto lines = log.Lines();
    const auto has = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), Line(text)) != lines.end();
    };
    EXPECT_TRUE(has("ReadConfig - file not read: " + dir +
                    "1huge.cnf (larger than a configuration can be)"));
#ifndef _WIN32
    EXPECT_TRUE(has("ReadConfig - file not read: " + dir + "4pipe.cnf (not a readable file)"));
#endif
    // The count is logged as it was written, not clamped.
    EXPECT_TRUE(has("ReadConfig - ContextsNumber=2147483647"));
}

}  // namespace
}  // namespace nelvo
