// The logger core on its own: which file each record goes to, and what a failing disk does.
#include "log/QxLoger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>

#include "log/LogTestSupport.h"
#include "platform/Platform.h"
#include "support/SystemErrors.h"
#include "support/TempDir.h"

namespace nelvo::test {
namespace {

// The header that OnWriteHeader writes into each new file; kNewFile is what a new UTF-8 file holds
// before its first record: the byte-order mark, then this header.
const std::string kHeader = "H\r\n";
const std::string kNewFile = std::string(kBom) + kHeader;

// Expands to a fixed file instead of the pattern, counting the decisions; optionally the first
// decisions land on a name that cannot be written.
class TScriptedLoger : public TQxLoger {
public:
    // Returned by every decision after the unwritable ones; when empty, the real pattern expansion
    // is used instead.
    std::string target;
    std::string unwritable;
    // The first this many decisions return unwritable, so each failing attempt can be steered to a
    // name that cannot be opened.
    int unwritableDecisions = 0;
    // Mutable because ExpandFileName is const; the tests read it as the number of attempts the
    // logger made to choose a file.
    mutable int decisions = 0;

    // Each call counts as one decision. For example, with unwritableDecisions = 2 the calls return
    // unwritable, unwritable, then target.
    std::string ExpandFileName(const std::string& pattern) const override {
        ++decisions;
        if (decisions <= unwritableDecisions) return unwritable;
        return target.empty() ? TQxLoger::ExpandFileName(pattern) : target;
    }
};

// A folder where a log file should be: every attempt to open it for writing fails.
std::string MakeUnwritable(const std::string& path) {
    // A folder at the file's own path makes every open for writing fail, whatever the process's
    // rights are.
    std::filesystem::create_directories(path);
    return path;
}

class LogerTest : public ::testing::Test {
protected:
    // Declared first, so it is destroyed last, after the logger has gone.
    TempDir dir;
    // Declared before loger, so the fixed time is in place before the logger is built and is
    // restored only after the logger is destroyed.
    FixedClock clock{At(2024, 3, 9, 10, 0, 0)};
    TScriptedLoger loger;
    // Filled by the OnError handler that Prepare installs; the tests expect one entry per final
    // failure, not one per attempt.
    std::vector<std::string> errors;

    void SetUp() override { Prepare(loger); }

    void Prepare(TQxLoger& target) {
        // A short pause keeps the failing tests fast; only LogerDefaults keeps the default pause,
        // and RefusedFileEndsTheFlushAtOnce sets a long one to show that no pause happens.
        target.SetRetryDelay(1);
        target.OnWriteHeader = [](TQxLoger&, platform::File& file) { file.Write(kHeader); };
        // Captures the fixture, which outlives every logger prepared in a test body, including the
        // local ones.
        target.OnError = [this](TQxLoger&, const std::exception& e) { errors.push_back(e.what()); };
    }

    // The pattern is set before activation, so the logger never runs without a name.
    static void Start(TQxLoger& target, const std::string& pattern) {
        target.SetFileName(pattern);
        target.SetActive(true);
    }
    void Start(const std::string& pattern) { Start(loger, pattern); }

    // Holds the logger's guard while buffering and flushing. File choice, retries and error
    // reports have all happened by the time the flush returns.
    static void Write(TQxLoger& target, const std::string& record) {
        auto guard = target.Guard();
        target.WriteBuffer(record);
        target.Writer().Flush();
    }
    void Write(const std::string& record) { Write(loger, record); }

    // Sorted names of the entries in the test folder, used to count the files a test left behind.
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The expected rating is the finest date part named in any token, and names match whatever their
// case (%date% and %Date% both give dpDay). A bare %Date% rates as a day and a bare %Time% as a
// second. The last two cases show that a format outside a complete %Name|format% token rates
// dpNone.
TEST(LogerPattern, RatesFinestDatePartOfAnyToken) {
    const struct {
        const char* pattern;
        std::uint8_t rating;
    } cases[] = {
        {"C:\\Log.log", dpNone},
        {"/var/log/%ExeName%.log", dpNone},
        {"log_%Date%.log", dpDay},
        {"log_%date%.log", dpDay},
        {"log_%Time%.log", dpSecond},
        {"log_%DateTime%.log", dpSecond},
        {"log_%Date|yyyy%.log", dpYear},
        {"log_%Date|yyyymm%.log", dpMonth},
        {"log_%Date|yyyymmdd_hh%.log", dpHour},
        {"log_%Time|hhnn%.log", dpMinute},
        {"%FullExeName|Dir%/app.log", dpDay},
        {"%ExeName|hh%.log", dpHour},
        {"%PID%_%Date|yyyy%_%Time|hh%.log", dpHour},
        {"50%_%Date|yyyymm.log", dpNone},
        {"%%Date|hh%.log", dpNone},
    };
    for (const auto& c : cases) EXPECT_EQ(RateFileNamePattern(c.pattern), c.rating) << c.pattern;
}

// An existing file with content is never continued. This run takes app_1, and a second logger
// started on the same pattern finds app_1 with content too and takes app_2.
TEST_F(LogerTest, RunStartsInNumberedSiblingOfFileWithContent) {
    WriteFile(dir / "app.log", "old\r\n");
    Start(dir / "app.log");
    Write("A\r\n");
    Write("B\r\n");

    // A plain TQxLoger, so it uses the real expansion of the pattern.
    TQxLoger nextRun;
    Prepare(nextRun);
    Start(nextRun, dir / "app.log");
    Write(nextRun, "C\r\n");

    EXPECT_EQ(ReadFile(dir / "app.log"), "old\r\n");
    EXPECT_EQ(ReadFile(dir / "app_1.log"), kNewFile + "A\r\nB\r\n");
    EXPECT_EQ(ReadFile(dir / "app_2.log"), kNewFile + "C\r\n");
    // The first logger stays on the sibling it chose; the second run does not move it.
    EXPECT_EQ(loger.Writer().CurFileName(), dir / "app_1.log");
}

// A file counts as new when it is missing, empty or holds only the mark. The mark is written once,
// never twice, and only with UTF8 on.
TEST_F(LogerTest, NewFileGetsMarkAndHeader) {
    const struct {
        const char* name;
        std::optional<std::string> existing;
        bool utf8;
        std::string expected;
    } cases[] = {
        {.name = "missing file and folders",
         .existing = std::nullopt,
         .utf8 = true,
         .expected = kNewFile + "A\r\n"},
        {.name = "empty file", .existing = "", .utf8 = true, .expected = kNewFile + "A\r\n"},
        {.name = "file with only the mark is reused",
         .existing = kBom,
         .utf8 = true,
         .expected = kNewFile + "A\r\n"},
        {.name = "without UTF8 no mark",
         .existing = std::nullopt,
         .utf8 = false,
         .expected = kHeader + "A\r\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own folder, so a file from an earlier case is never seen as existing
        // content.
        const std::string file = dir / ("case" + std::to_string(++n) + "/deep/app.log");
        if (c.existing) {
            // Owner-only, whatever the umask: the log refuses a folder others may write to.
            std::filesystem::create_directories(ExtractFileDir(file));
            std::filesystem::permissions(ExtractFileDir(file), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace);
            WriteFile(file, *c.existing);
        }
        TQxLoger target;
        Prepare(target);
        target.SetUTF8(c.utf8);
        Start(target, file);
        Write(target, "A\r\n");
        EXPECT_EQ(ReadFile(file), c.expected);
        // No sibling is chosen, because none of these files holds anything worth keeping.
        EXPECT_EQ(target.Writer().CurFileName(), file);
    }
    // None of the cases, including the one whose folders had to be made, reports an error.
    EXPECT_TRUE(errors.empty());
}

// A new file starts when the part of the time that the pattern names moves on, and not before.
TEST_F(LogerTest, PeriodChangeDecidesTheFile) {
    // Each pair straddles, or just fails to straddle, the boundary of the finest part the pattern
    // names. 23:59:59.999 to 00:00:00 changes %Date%, but 08:00 to 20:00 does not. plain.log rates
    // dpNone, so midnight does not make it choose its file again.
    const struct {
        const char* pattern;
        TDateTime first, second;
        const char* firstFile;
        const char* secondFile;  // nullptr: the second record joins the first file
    } cases[] = {
        {.pattern = "d_%Date%.log",
         .first = At(2024, 3, 9, 23, 59, 59, 999),
         .second = At(2024, 3, 10, 0, 0, 0),
         .firstFile = "d_20240309.log",
         .secondFile = "d_20240310.log"},
        {.pattern = "d_%Date%.log",
         .first = At(2024, 3, 9, 8, 0, 0),
         .second = At(2024, 3, 9, 20, 0, 0),
         .firstFile = "d_20240309.log",
         .secondFile = nullptr},
        {.pattern = "h_%Date|yyyymmdd_hh%.log",
         .first = At(2024, 3, 9, 10, 0, 0),
         .second = At(2024, 3, 9, 10, 59, 59),
         .firstFile = "h_20240309_10.log",
         .secondFile = nullptr},
        {.pattern = "h_%Date|yyyymmdd_hh%.log",
         .first = At(2024, 3, 9, 10, 59, 59, 999),
         .second = At(2024, 3, 9, 11, 0, 0),
         .firstFile = "h_20240309_10.log",
         .secondFile = "h_20240309_11.log"},
        {.pattern = "n_%Time|hhnn%.log",
         .first = At(2024, 3, 9, 10, 0, 0),
         .second = At(2024, 3, 9, 10, 0, 59),
         .firstFile = "n_1000.log",
         .secondFile = nullptr},
        {.pattern = "n_%Time|hhnn%.log",
         .first = At(2024, 3, 9, 10, 0, 59),
         .second = At(2024, 3, 9, 10, 1, 0),
         .firstFile = "n_1000.log",
         .secondFile = "n_1001.log"},
        {.pattern = "m_%Date|yyyymm%.log",
         .first = At(2024, 3, 9, 23, 0, 0),
         .second = At(2024, 3, 10, 1, 0, 0),
         .firstFile = "m_202403.log",
         .secondFile = nullptr},
        {.pattern = "m_%Date|yyyymm%.log",
         .first = At(2024, 3, 31, 23, 59, 59),
         .second = At(2024, 4, 1, 0, 0, 0),
         .firstFile = "m_202403.log",
         .secondFile = "m_202404.log"},
        {.pattern = "plain.log",
         .first = At(2024, 3, 9, 23, 59, 59),
         .second = At(2024, 3, 10, 0, 0, 0),
         .firstFile = "plain.log",
         .secondFile = nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " -> " + (c.secondFile ? c.secondFile : "same"));
        // A fresh folder per case; the clock is the fixture's, so Set moves the time for this
        // case's logger.
        TempDir caseDir;
        TQxLoger target;
        Prepare(target);
        // Set before Start and before the first record, so the first file is named from the first
        // time.
        clock.Set(c.first);
        Start(target, caseDir / c.pattern);
        Write(target, "A\r\n");
        clock.Set(c.second);
        Write(target, "B\r\n");
        if (c.secondFile) {
            EXPECT_EQ(ReadFile(caseDir / c.firstFile), kNewFile + "A\r\n");
            EXPECT_EQ(ReadFile(caseDir / c.secondFile), kNewFile + "B\r\n");
        } else {
            EXPECT_EQ(ReadFile(caseDir / c.firstFile), kNewFile + "A\r\nB\r\n");
        }
    }
}

// The hour file left by an earlier run is not continued; the sibling that replaces it is, for
// the rest of the hour.
TEST_F(LogerTest, HourFileWithContentMovesToSiblingOnce) {
    // The first decision finds the 10 o'clock file with content and takes _1. At 10:30 the logger
    // stays on _1 rather than moving to _2. At 11:00 the new name is empty and is used as it is.
    WriteFile(dir / "h_20240309_10.log", "old\r\n");
    Start(dir / "h_%Date|yyyymmdd_hh%.log");
    Write("A\r\n");
    clock.Set(At(2024, 3, 9, 10, 30, 0));
    Write("B\r\n");
    clock.Set(At(2024, 3, 9, 11, 0, 0));
    Write("C\r\n");

    EXPECT_EQ(ReadFile(dir / "h_20240309_10.log"), "old\r\n");
    EXPECT_EQ(ReadFile(dir / "h_20240309_10_1.log"), kNewFile + "A\r\nB\r\n");
    EXPECT_EQ(ReadFile(dir / "h_20240309_11.log"), kNewFile + "C\r\n");
    // Exactly three files, so no sibling beyond _1 was made during the hour.
    EXPECT_EQ(Files().size(), 3u);
}

// The folder format "Dir" contains a D, so the program-folder pattern counts as a daily one:
// after midnight the same name is decided afresh and, having content, gives way to a sibling.
TEST_F(LogerTest, ProgramFolderPatternCountsAsDaily) {
    // Replaces the real expansion, which names the test program's folder, with a file inside the
    // test folder.
    loger.target = dir / "app.log";  // the real expansion names the test program's folder
    clock.Set(At(2024, 3, 9, 23, 59, 0));
    Start("%FullExeName|Dir%/app.log");
    EXPECT_EQ(loger.MaxDatePart(), dpDay);
    Write("A\r\n");
    Write("B\r\n");
    // One second after midnight the day part changes. The name expands to app.log again, which now
    // holds A and B, so the records move on to app_1.
    clock.Set(At(2024, 3, 10, 0, 0, 1));
    Write("C\r\n");

    EXPECT_EQ(ReadFile(dir / "app.log"), kNewFile + "A\r\nB\r\n");
    EXPECT_EQ(ReadFile(dir / "app_1.log"), kNewFile + "C\r\n");
}

// Setting a pattern equal to the current one does not start the file again: B follows A with no
// second header and no sibling, although the file has content.
TEST_F(LogerTest, SettingTheSamePatternKeepsTheFile) {
    Start(dir / "a.log");
    Write("A\r\n");
    loger.SetFileName(dir / "a.log");
    Write("B\r\n");
    loger.SetFileName(dir / "A.log");  // another file where names are case-sensitive
    Write("C\r\n");

#ifdef _WIN32
    // One file on Windows, whose names ignore case: the switch must not start it over.
    EXPECT_EQ(ReadFile(dir / "a.log"), kNewFile + "A\r\nB\r\nC\r\n");
#else
    // On case-sensitive systems the new name is a different, empty file, so C starts its own file
    // with a header.
    EXPECT_EQ(ReadFile(dir / "a.log"), kNewFile + "A\r\nB\r\n");
    EXPECT_EQ(ReadFile(dir / "A.log"), kNewFile + "C\r\n");
#endif
}

// A record written before activation is dropped rather than kept for later: the file holds only B.
TEST_F(LogerTest, NothingIsWrittenWhileInactive) {
    loger.SetFileName(dir / "app.log");
    Write("A\r\n");
    loger.SetActive(true);
    Write("B\r\n");
    EXPECT_EQ(ReadFile(dir / "app.log"), kNewFile + "B\r\n");
}

// A plain file named blocker sits where a folder must be made, so every attempt fails while making
// folders.
TEST_F(LogerTest, FolderThatCannotBeCreatedStopsTheLogerAfterAllAttempts) {
    WriteFile(dir / "blocker", "a file where a folder should be");
    Start(dir / "blocker/logs/app.log");
    Write("A\r\n");

    // Five decisions: the logger tries a full five times before it gives up.
    EXPECT_EQ(loger.decisions, 5);
    ASSERT_EQ(errors.size(), 1u);
    // One error after all the attempts. It names the folder that held the file, followed by the
    // system's message for a file used as a folder.
    EXPECT_EQ(errors[0],
              "Error create directory \"" + dir / "blocker/logs" + "\" : " + FileAsFolderMessage());
    EXPECT_FALSE(loger.Active());

    // Once inactive, the logger neither decides nor reports again.
    Write("B\r\n");
    EXPECT_EQ(loger.decisions, 5);
    EXPECT_EQ(errors.size(), 1u);
}

TEST_F(LogerTest, UnwritableFileReportsTheSystemMessage) {
    const std::string file = MakeUnwritable(dir / "app.log");
    Start(file);
    Write("A\r\n");

    EXPECT_EQ(loger.decisions, 5);
    ASSERT_EQ(errors.size(), 1u);
    // The text differs from the folder case: it reports a write failure on the file, with the
    // system's message for a folder used as a file.
    EXPECT_EQ(errors[0], "Error write to file \"" + file + "\": " + FolderAsFileMessage());
    EXPECT_FALSE(loger.Active());
}

// Two failed attempts and then a good one: the record buffered before the first attempt reaches
// the third file instead of being lost, and no error is reported because an attempt succeeded.
TEST_F(LogerTest, FailedAttemptKeepsTheBytesForTheNextFile) {
    loger.unwritable = MakeUnwritable(dir / "busy.log");
    loger.unwritableDecisions = 2;
    loger.target = dir / "app.log";
    Start("app.log");
    Write("A\r\n");

    // Three decisions: attempts stop at the first success.
    EXPECT_EQ(loger.decisions, 3);
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(loger.Active());
    EXPECT_EQ(ReadFile(dir / "app.log"), kNewFile + "A\r\n");
}

// All five attempts of the first flush fail, so that record is dropped and reported once.
// Deactivation is off, so the logger stays active, and the sixth decision, made for B, gets the
// writable target.
TEST_F(LogerTest, KeepsRunningAfterFinalFailureWhenToldTo) {
    loger.SetDeactivateOnError(false);
    loger.unwritable = MakeUnwritable(dir / "busy.log");
    loger.unwritableDecisions = 5;
    loger.target = dir / "app.log";
    Start("app.log");
    Write("lost\r\n");
    Write("B\r\n");

    EXPECT_EQ(errors.size(), 1u);
    EXPECT_TRUE(loger.Active());
    EXPECT_EQ(ReadFile(dir / "app.log"), kNewFile + "B\r\n");
}

// A refusal cannot change on a second look: no further attempts, no pauses that would hold every
// logging thread.
// A name the opening refuses (trying again cannot help): a link, or an empty file with a second
// name planted under the log's name.
TEST_F(LogerTest, RefusedFileEndsTheFlushAtOnce) {
    // Each trap lays a name that the opening refuses, given the name of a second file and the
    // log's name, and reports whether it could be laid.
    struct Trap {
        const char* name;
        std::function<bool(const std::string& target, const std::string& log)> lay;
        const char* reason;
    };
    const Trap traps[] = {
        {"link",
         [](const std::string& target, const std::string& log) {
             // A link at the log's name pointing to elsewhere.txt; laying it may fail where the
             // account cannot make links, and the case is then skipped.
             return MakeLink(target, log, false);
         },
         "is a symbolic link"},
        {"hard link",
         [](const std::string& target, const std::string& log) {
             // The file must exist before a second name can be given to it.
             WriteFile(target, "");
             std::error_code ec;
             // After this, app.log and elsewhere.txt are two names for the same empty file.
             std::filesystem::create_hard_link(std::filesystem::u8path(target),
                                               std::filesystem::u8path(log), ec);
             return !ec;
         },
         "has another name (a hard link)"},
    };
    int laid = 0;
    for (const Trap& trap : traps) {
        SCOPED_TRACE(trap.name);
        TempDir own;
        TScriptedLoger fresh;
        Prepare(fresh);
        // A pause this long would make the test very slow if the refusal were followed by further
        // attempts.
        fresh.SetRetryDelay(10000);
        // The fixture's list is shared across traps, so it is emptied before each one.
        errors.clear();
        // A trap that cannot be laid on this system is skipped; the check after the loop needs at
        // least one.
        if (!trap.lay(own / "elsewhere.txt", own / "app.log")) continue;
        ++laid;
        Start(fresh, own / "app.log");
        Write(fresh, "A\r\n");

        // One decision: a refused name is not tried again.
        EXPECT_EQ(fresh.decisions, 1);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], "Error write to file \"" + own / "app.log" + "\": \"" +
                                 own / "app.log" + "\" " + trap.reason);
        EXPECT_FALSE(fresh.Active());
        // Nothing was written through the refused name into the other file.
        EXPECT_EQ(ReadFile(own / "elsewhere.txt"), "");
    }
    EXPECT_GE(laid, 1) << "no trap could be laid";
}

// The handler throws out of the flush, yet the logger is already switched off, so deactivation
// does not depend on the handler returning.
TEST_F(LogerTest, FailingErrorHandlerStillSwitchesOff) {
    loger.OnError = [](TQxLoger&, const std::exception&) { throw std::runtime_error("handler"); };
    Start(MakeUnwritable(dir / "app.log"));
    EXPECT_THROW(Write("A\r\n"), std::runtime_error);
    EXPECT_FALSE(loger.Active());
}

// The only test with the default pause: five attempts, four pauses of 500 ms, and no more.
TEST(LogerDefaults, RetriesFiveTimesHalfASecondApart) {
    TempDir dir;
    TQxLoger loger;
    int errors = 0;
    loger.OnError = [&errors](TQxLoger&, const std::exception&) { ++errors; };
    loger.SetFileName(MakeUnwritable(dir / "app.log"));
    loger.SetActive(true);

    const auto start = std::chrono::steady_clock::now();
    {
        auto guard = loger.Guard();
        loger.WriteBuffer("A\r\n");
        loger.Writer().Flush();
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(errors, 1);
    // Four pauses of 500 ms give at least 2000 ms. The limit of 2500 ms leaves room for overhead
    // but would be passed by a fifth pause.
    EXPECT_GE(elapsed, std::chrono::milliseconds(2000));
    EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
}

}  // namespace
}  // namespace nelvo::test
