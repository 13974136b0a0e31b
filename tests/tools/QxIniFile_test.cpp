// The in-memory INI file: lookups, typed reads, and what a save keeps of the file.
#include <gtest/gtest.h>

#include <filesystem>

#ifdef __linux__
#include <sys/resource.h>
#include <csignal>
#endif

#include "support/TempDir.h"
#include "tools/QxIniFile.h"
#include "tools/QxSysTools.h"

namespace nelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::ReadFile;
using test::WriteFile;

// Each test gets its own temporary folder with a path for host.ini inside it. The file exists only
// once a test writes it, so every TMemIniFile here loads exactly the bytes the test laid down
// first.
class IniFileTest : public testing::Test {
protected:
    test::TempDir dir;
    std::string path = dir / "host.ini";
};

// Section and key names match without regard to letter case. A write to an existing key keeps the
// spelling the file already had ("Server", "IdleTime") and not the caller's, so the saved text
// differs only in the value.
TEST_F(IniFileTest, NamesIgnoreLetterCaseAndWritesReplaceTheExistingEntry) {
    WriteFile(path, "[Server]\nIdleTime=60\n");
    TMemIniFile ini(path);
    EXPECT_EQ(ini.ReadString("SERVER", "idletime", "-"), "60");
    EXPECT_TRUE(ini.ValueExists("server", "IDLETIME"));
    EXPECT_FALSE(ini.ValueExists("Server", "Port"));
    EXPECT_EQ(ini.ReadString("Other", "IdleTime", "-"), "-");

    ini.WriteInteger("server", "IDLETIME", 90);
    ini.UpdateFile();
    EXPECT_EQ(ReadFile(path), "[Server]\nIdleTime=90\n");
}

// One ReadIntegerTest case: the text placed after "K=" and the value ReadInteger must return. -99
// is the default and marks text that is not taken as an integer.
struct IntegerCase {
    std::string value;
    std::int32_t expected;
    // Prints only the value text, so gtest names a failing case by its input.
    friend void PrintTo(const IntegerCase& c, std::ostream* os) {
        *os << testing::PrintToString(c.value);
    }
};

class ReadIntegerTest : public IniFileTest, public testing::WithParamInterface<IntegerCase> {};

// Spaces around the digits are trimmed ("  42  " gives 42), and one sign is allowed. Trailing
// letters, hexadecimal prefixes, inner spaces, the empty text and anything past the 32-bit range
// (2147483648) all fall back to the default.
TEST_P(ReadIntegerTest, OnlyDecimalIntegersCount) {
    WriteFile(path, "[S]\nK=" + GetParam().value + "\n");
    EXPECT_EQ(TMemIniFile(path).ReadInteger("S", "K", -99), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, ReadIntegerTest,
                         testing::Values(IntegerCase{.value = "42", .expected = 42},
                                         IntegerCase{.value = "  42  ", .expected = 42},
                                         IntegerCase{.value = "-7", .expected = -7},
                                         IntegerCase{.value = "+7", .expected = 7},
                                         IntegerCase{.value = "2147483647", .expected = 2147483647},
                                         IntegerCase{.value = "2147483648", .expected = -99},
                                         IntegerCase{.value = "4x", .expected = -99},
                                         IntegerCase{.value = "0x10", .expected = -99},
                                         IntegerCase{.value = "$10", .expected = -99},
                                         IntegerCase{.value = "1 2", .expected = -99},
                                         IntegerCase{.value = "", .expected = -99}));

// "1" and "10" read as on, while "true", "yes" and "0" read as off, even when the default is true.
// An empty value behaves like a missing key and returns the default.
TEST_F(IniFileTest, BooleansAreOnWithALeadingOne) {
    WriteFile(path, "[S]\nOne=1\nTen=10\nTrue=true\nYes=yes\nZero=0\nEmpty=\n");
    TMemIniFile ini(path);
    EXPECT_TRUE(ini.ReadBool("S", "One", false));
    EXPECT_TRUE(ini.ReadBool("S", "Ten", false));
    EXPECT_FALSE(ini.ReadBool("S", "True", true));
    EXPECT_FALSE(ini.ReadBool("S", "Yes", true));
    EXPECT_FALSE(ini.ReadBool("S", "Zero", true));
    EXPECT_TRUE(ini.ReadBool("S", "Empty", true));
    EXPECT_TRUE(ini.ReadBool("S", "Missing", true));
}

// The bytes a file holds before a save and the exact bytes it must hold afterwards; name labels
// the instantiated case.
struct KeptCase {
    std::string name;
    std::string before;
    std::string after;  // after IdleTime of [Server] became 5
};

class SaveKeepsTest : public IniFileTest, public testing::WithParamInterface<KeptCase> {};

// The first save checks the exact bytes. The second round loads what that save wrote, sets 6 and
// then 5 again, and saves: the output must stay byte-identical, so a saved file survives being
// read and saved again.
TEST_P(SaveKeepsTest, KeepsWhatTheFileHeld) {
    WriteFile(path, GetParam().before);
    {
        TMemIniFile ini(path);
        ini.WriteInteger("Server", "IdleTime", 5);
        ini.UpdateFile();
    }
    EXPECT_EQ(ReadFile(path), GetParam().after);
    // What a save wrote reads back into the same file.
    TMemIniFile again(path);
    again.WriteInteger("Server", "IdleTime", 6);
    again.WriteInteger("Server", "IdleTime", 5);
    again.UpdateFile();
    EXPECT_EQ(ReadFile(path), GetParam().after);
}

// The expected texts fix what a save keeps and what it adds: a leading UTF-8 mark stays in front,
// bytes that are not UTF-8 pass through unchanged, CRLF line ends stay CRLF, and comment lines
// keep their places. They also fix where blank lines appear between sections and comment blocks,
// and where a missing [Server] section is placed.
INSTANTIATE_TEST_SUITE_P(
    Files, SaveKeepsTest,
    testing::Values(
        KeptCase{.name = "ByteOrderMark",
                 .before = "\xEF\xBB\xBF[Server]\nIdleTime=1\n",
                 .after = "\xEF\xBB\xBF[Server]\nIdleTime=5\n"},
        KeptCase{.name = "NoByteOrderMark",
                 .before = "[Server]\nIdleTime=1\n",
                 .after = "[Server]\nIdleTime=5\n"},
        KeptCase{.name = "NotUtf8",
                 .before = "[\xC4\xEE\xEC]\n\xCA\xEB\xFE\xF7=\xC7\xED\xE0\xF7\xE5\xED\xE8\xE5\n",
                 .after = "[\xC4\xEE\xEC]\n\xCA\xEB\xFE\xF7=\xC7\xED\xE0\xF7\xE5\xED\xE8\xE5\n\n\n"
                          "[Server]\nIdleTime=5\n"},
        KeptCase{.name = "CrLf",
                 .before = "[Server]\r\nIdleTime=1\r\n[Log]\r\nFileName=x.log\r\n",
                 .after = "[Server]\r\nIdleTime=5\r\n\r\n\r\n[Log]\r\nFileName=x.log\r\n"},
        KeptCase{.name = "Comments",
                 .before = "; the host's settings\n[Server]\n; before the key\nIdleTime=1\n"
                           "# after the last key\n\n; and the end\n",
                 .after = "; the host's settings\n\n\n[Server]\n\n; before the key\nIdleTime=5\n\n"
                          "# after the last key\n\n; and the end\n"},
        KeptCase{.name = "CommentsOnly",
                 .before = "; one\n; two\n\n; three\n",
                 .after = "; one\n; two\n\n\n[Server]\nIdleTime=5\n\n; three\n"}),
    [](const testing::TestParamInfo<KeptCase>& info) { return info.param.name; });

// The blank lines and the spaces around '=' are kept byte for byte, and so is the modification
// time. Writing the same value under other letter case must leave Modified false, so UpdateFile
// never touches the file.
TEST_F(IniFileTest, NothingIsWrittenWhenNothingChanged) {
    const std::string bytes = "[Server]\n\n\nIdleTime = 1\n";
    WriteFile(path, bytes);
    // Setting the time a day back makes any rewrite show up, even where timestamps are coarse.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24));
    const auto mtime = fs::last_write_time(path);

    TMemIniFile ini(path);
    ini.WriteString("SERVER", "idletime", "1");
    EXPECT_FALSE(ini.Modified());
    ini.UpdateFile();
    EXPECT_EQ(ReadFile(path), bytes);
    EXPECT_EQ(fs::last_write_time(path), mtime);
}

// Revert drops both a changed value and a newly added section and key, and clears Modified.
TEST_F(IniFileTest, RevertDropsUnsavedWrites) {
    WriteFile(path, "[S]\nK=1\n");
    TMemIniFile ini(path);
    ini.WriteString("S", "K", "2");
    ini.WriteString("T", "New", "x");
    EXPECT_TRUE(ini.Modified());
    ini.Revert();
    EXPECT_FALSE(ini.Modified());
    EXPECT_EQ(ini.ReadString("S", "K", ""), "1");
    EXPECT_FALSE(ini.ValueExists("T", "New"));
}

// Written, these would read back as other entries than the one written.
TEST_F(IniFileTest, EntriesTheFileCannotHoldAreRefused) {
    WriteFile(path, "[S]\nK=1\n");
    TMemIniFile ini(path);
    // Read back, this value would start a new [Log] section with its own key. Each refused write
    // raises EFileError and leaves the loaded content as it was, as the last two checks show.
    EXPECT_THROW(ini.WriteString("S", "K", "1\n[Log]\nFileName=/tmp/x"), EFileError);
    EXPECT_THROW(ini.WriteString("S", "K", "a\rb"), EFileError);
    // The s suffix makes a std::string, so the zero byte stays inside the value; a plain literal
    // would end at it.
    EXPECT_THROW(ini.WriteString("S", "K", "a\0b"s), EFileError);
    // An '=' in a key or a ']' in a section name would split at another place when the file is
    // parsed.
    EXPECT_THROW(ini.WriteString("S", "K=2", "1"), EFileError);
    EXPECT_THROW(ini.WriteString("S]x", "K", "1"), EFileError);
    EXPECT_FALSE(ini.Modified());
    EXPECT_EQ(ini.ReadString("S", "K", ""), "1");
}

// UpdateFile creates no missing folders. After the failed save no file exists, and the value stays
// readable from memory.
TEST_F(IniFileTest, WritingIntoAMissingFolderRaises) {
    const std::string missing = dir / "no/such/folder/host.ini";
    TMemIniFile ini(missing);
    ini.WriteString("S", "K", "1");
    EXPECT_THROW(ini.UpdateFile(), EFileError);
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_EQ(ini.ReadString("S", "K", ""), "1");
}

// The UTF-16 bytes load as no entries. A save with nothing changed returns quietly, but once a
// value is written, the save raises EFileError rather than replace bytes it could not read.
TEST_F(IniFileTest, AFileThatCouldNotBeReadIsNeverReplaced) {
    const std::string bytes = "\xFF\xFE[\0S\0]\0\n\0"s;  // UTF-16
    WriteFile(path, bytes);
    TMemIniFile ini(path);
    EXPECT_FALSE(ini.ValueExists("S", "K"));
    ini.UpdateFile();  // nothing to write: no error
    ini.WriteString("S", "K", "1");
    EXPECT_THROW(ini.UpdateFile(), EFileError);
    EXPECT_EQ(ReadFile(path), bytes);
}

#ifdef __linux__
// A disk that fills up in the middle of the write, simulated by a file-size limit.
class FileSizeLimit {
public:
    // Lowers only the soft limit (rlim_cur) and keeps the hard limit. SIGXFSZ is ignored so that a
    // write past the limit fails with an error instead of ending the test process.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Puts back both the old limit and the old handler, so later tests write without a limit.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
};

// A 4096-byte value cannot fit under a 100-byte limit, so the save fails partway. The old file
// must be unchanged, no path + ".tmp" may be left behind, and Modified must stay true so that a
// later save writes the long value in full.
TEST_F(IniFileTest, AWriteThatFailsHalfwayLeavesTheOldFileWhole) {
    const std::string bytes = "[Server]\nIdleTime=1\n";
    WriteFile(path, bytes);
    TMemIniFile ini(path);
    ini.WriteString("Server", "Domains", std::string(4096, 'd'));
    {
        // The limit's scope ends before the checks and the second save, which need normal writes.
        FileSizeLimit limit(100);
        EXPECT_THROW(ini.UpdateFile(), EFileError);
    }
    EXPECT_EQ(ReadFile(path), bytes);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    EXPECT_TRUE(ini.Modified());

    ini.UpdateFile();
    EXPECT_EQ(TMemIniFile(path).ReadString("Server", "Domains", ""), std::string(4096, 'd'));
}
#endif

}  // namespace
}  // namespace nelvo
