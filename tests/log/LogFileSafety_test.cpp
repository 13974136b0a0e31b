// The log under attack from other accounts: a link, a pipe or another user's file planted where the
// log goes, a folder others may write to. The log must never write through any of them; it says
// why in the error file (or, when that is the trap, on the standard error stream) and falls
// silent. Cases marked for root change owners and are skipped for anyone else; they, the modes
// and the pipe are Linux's own. On Windows a link is a reparse point and a folder open to others
// is one whose rights give Everyone write access.
#include <gtest/gtest.h>

#ifdef _WIN32
#include "platform/WinTestSupport.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <filesystem>
#include <functional>
#include <iostream>
#include <vector>

#include "log/LogTestSupport.h"
#include "log/U_LogFile.h"
#include "platform/Platform.h"
#include "support/SystemErrors.h"
#include "support/TempDir.h"

namespace nelvo::test {
namespace {

namespace fs = std::filesystem;

const std::string kBait = "someone else's precious text\n";

#ifdef _WIN32
// Rights are access lists on Windows: a mode that lets group or others write opens the folder to
// Everyone; any other mode leaves the folder as private as its parent.
void MakeFolder(const std::string& path, unsigned mode) {
    fs::create_directories(fs::u8path(path));
    if ((mode & 0022) != 0) {
        ASSERT_TRUE(platform::test::OpenToEveryone(path)) << path;
    }
}

// Whether this system and account can make links at all (Wine cannot).
bool CanLink(const std::string& folder) {
    static const bool can = MakeLink(folder, folder + "\\probe-link", true);
    return can;
}
#else
constexpr uid_t kOtherUser = 4242;

unsigned ModeOf(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

void MakeFolder(const std::string& path, unsigned mode) {
    fs::create_directories(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void Chown(const std::string& path, uid_t owner) {
    ASSERT_EQ(::lchown(path.c_str(), owner, static_cast<gid_t>(-1)), 0) << path;
}

bool CanLink(const std::string&) {
    return true;
}
#endif

void Link(const std::string& target, const std::string& link) {
    ASSERT_TRUE(MakeLink(target, link, fs::is_directory(fs::u8path(target)))) << link;
}

class LogFileSafetyTest : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv temp{"TEMP", (dir / "temp").c_str()};
    FixedClock clock{At(2024, 3, 9, 10, 11, 12, 13)};
    const std::string ini = dir / "NelvoPlugin.ini";
    const std::string bait = dir / "bait.txt";

    std::unique_ptr<TTestHostLoger> OpenLog(const std::string& logFile) {
        WriteFile(ini, "[Log]\r\nFileName=" + logFile + "\r\n");
        auto loger = std::make_unique<TTestHostLoger>(ini);
        EXPECT_TRUE(loger->IsEnabled());
        loger->Tracer()->SetRetryDelay(1);
        return loger;
    }

    std::string ErrorLog() const { return dir / "temp/Nelvo/TPluginICTracer/Error.log"; }

    std::string ErrorLine(const std::string& file, const std::string& reason) const {
        return kStamp + "->Error write to file \"" + file + "\" : Error write to file \"" + file +
               "\": " + reason;
    }

    // A log file name that cannot be written: a folder stands there.
    std::string Unwritable() const {
        fs::create_directories(dir / "occupied.log");
        return dir / "occupied.log";
    }
};

// One case's own folder inside the test's folder.
struct Folder {
    std::string path;
    std::string operator/(const std::string& name) const {
        std::string joined = path + platform::PathDelim + name;
#ifdef _WIN32
        std::replace(joined.begin() + static_cast<std::ptrdiff_t>(path.size()), joined.end(), '/',
                     '\\');
#endif
        return joined;
    }
};

struct PlacementCase {
    const char* name;
    bool asRoot;         // changes owners: runs only for root, and only on Linux
    bool links = false;  // makes links, which not every Windows account may
    // Lays the trap (or the fine setting) out under the folder and answers the log file name.
    std::function<std::string(const Folder& dir, const std::string& bait)> prepare;
    // Empty: the log writes; else the reason of the refusal.
    std::function<std::string(const Folder& dir)> refusal;
    // Folders the log creates (under the case's folder), each for its owner only.
    std::vector<std::string> created = {};
};

TEST_F(LogFileSafetyTest, WhereTheLogMayGo) {
    const PlacementCase cases[] = {
        {.name = "link planted as the log file",
         .asRoot = false,
         .links = true,
         .prepare =
             [](const Folder& d, const std::string& target) {
                 MakeFolder(d / "logs", 0700);
                 Link(target, d / "logs/host.log");
                 return d / "logs/host.log";
             },
         .refusal =
             [](const Folder& d) { return "\"" + d / "logs/host.log" + "\" is a symbolic link"; }},
        {.name = "dangling link planted as the log file",
         .asRoot = false,
         .links = true,
         .prepare =
             [](const Folder& d, const std::string&) {
                 MakeFolder(d / "logs", 0700);
                 Link(d / "created-through-link", d / "logs/host.log");
                 return d / "logs/host.log";
             },
         .refusal =
             [](const Folder& d) { return "\"" + d / "logs/host.log" + "\" is a symbolic link"; }},
        {.name = "hard link to an empty file planted as the log file",
         .asRoot = false,
         .prepare =
             [](const Folder& d, const std::string&) {
                 MakeFolder(d / "logs", 0700);
                 WriteFile(d / "empty-bait.txt", "");
                 fs::create_hard_link(d / "empty-bait.txt", d / "logs/host.log");
                 return d / "logs/host.log";
             },
         .refusal =
             [](const Folder& d) {
                 return "\"" + d / "logs/host.log" + "\" has another name (a hard link)";
             }},
        {.name = "log folder writable by the group",
         .asRoot = false,
         .prepare =
             [](const Folder& d, const std::string&) {
                 MakeFolder(d / "logs", 0770);
                 return d / "logs/host.log";
             },
         .refusal =
             [](const Folder& d) {
                 return "folder \"" + d / "logs" + "\" is writable by other users";
             }},
        {.name = "sticky world-writable folder holding the log file",
         .asRoot = false,
         .prepare =
             [](const Folder& d, const std::string&) {
                 MakeFolder(d / "shared", 01777);
                 return d / "shared/host.log";
             },
         .refusal =
             [](const Folder& d) {
                 return "folder \"" + d / "shared" + "\" is writable by other users";
             }},
        {.name = "sticky world-writable folder further up",
         .asRoot = false,
         .prepare =
             [](const Folder& d, const std::string&) {
                 MakeFolder(d / "shared", 01777);
                 return d / "shared/Nelvo/host.log";
             },
         .refusal = nullptr,
         .created = {"shared/Nelvo"}},
        {.name = "missing folders",
         .asRoot = false,
         .prepare = [](const Folder& d, const std::string&) { return d / "a/b/host.log"; },
         .refusal = nullptr,
         .created = {"a", "a/b"}},
        {.name = "own link to an own folder",
         .asRoot = false,
         .links = true,
         .prepare =
             [](const Folder& d, const std::string&) {
                 MakeFolder(d / "real", 0755);
                 Link(d / "real", d / "via");
                 return d / "via/host.log";
             },
         .refusal = nullptr},
        {.name = "relative parts in the name",
         .asRoot = false,
         .prepare =
             [](const Folder& d, const std::string&) {
                 MakeFolder(d / "real", 0700);
                 return d / "real/../real/./host.log";
             },
         .refusal = nullptr},
#ifndef _WIN32
        {.name = "log folder of another user",
         .asRoot = true,
         .prepare =
             [](const Folder& d, const std::string&) {
                 MakeFolder(d / "logs", 0755);
                 Chown(d / "logs", kOtherUser);
                 return d / "logs/host.log";
             },
         .refusal =
             [](const Folder& d) {
                 return "folder \"" + d / "logs" + "\" belongs to another user";
             }},
        {.name = "link of another user on the way",
         .asRoot = true,
         .prepare =
             [](const Folder& d, const std::string&) {
                 MakeFolder(d / "real", 0700);
                 Link(d / "real", d / "via");
                 Chown(d / "via", kOtherUser);
                 return d / "via/host.log";
             },
         .refusal =
             [](const Folder& d) { return "link \"" + d / "via" + "\" belongs to another user"; }},
        {.name = "empty log file of another user",
         .asRoot = true,
         .prepare =
             [](const Folder& d, const std::string&) {
                 MakeFolder(d / "logs", 0700);
                 WriteFile(d / "logs/host.log", "");
                 Chown(d / "logs/host.log", kOtherUser);
                 return d / "logs/host.log";
             },
         .refusal =
             [](const Folder& d) {
                 return "\"" + d / "logs/host.log" + "\" belongs to another user";
             }},
#endif
    };
    int n = 0;
    int casesRun = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
#ifndef _WIN32
        if (c.asRoot && ::geteuid() != 0) {
            std::cout << "skipped, needs root: " << c.name << "\n";
            continue;
        }
#endif
        if (c.links && !CanLink(dir.Path())) {
            std::cout << "skipped, this system makes no links: " << c.name << "\n";
            continue;
        }
        const Folder caseDir{dir / ("case" + std::to_string(++casesRun))};
        MakeFolder(caseDir.path, 0700);
        const std::string caseBait = caseDir / "bait.txt";
        WriteFile(caseBait, kBait);
        const std::string file = c.prepare(caseDir, caseBait);
        fs::remove(ErrorLog());
        auto log = OpenLog(file);
        log->Log(nullptr, "first", llProgress);
        log->Log(nullptr, "second", llProgress);

        EXPECT_EQ(ReadFile(caseBait), kBait);
        if (c.refusal) {
            EXPECT_FALSE(log->IsEnabled());
            EXPECT_EQ(ReadFile(ErrorLog()), ErrorLine(file, c.refusal(caseDir)) + "\r\n");
            EXPECT_FALSE(fs::exists(caseDir / "created-through-link"));
            if (fs::exists(caseDir / "empty-bait.txt")) {
                EXPECT_EQ(ReadFile(caseDir / "empty-bait.txt"), "");
            }
            continue;
        }
        EXPECT_TRUE(log->IsEnabled());
        EXPECT_FALSE(fs::exists(ErrorLog())) << ReadFile(ErrorLog());
        const ParsedLog parsed = ParseLog(ReadFile(file));
        EXPECT_EQ(parsed.error, "");
        ASSERT_EQ(parsed.records.size(), 2u) << "the second record joins the first";
#ifndef _WIN32
        EXPECT_EQ(ModeOf(file), 0600u);
        for (const std::string& folder : c.created)
            EXPECT_EQ(ModeOf(caseDir / folder), 0700u) << folder;
#endif
        ++n;
    }
    EXPECT_EQ(n, CanLink(dir.Path()) ? 4 : 3) << "every accepted case ran";
}

#ifndef _WIN32
// A pipe under the log's name must not stop the logging thread (nor, through the log's lock,
// every other one): the attempt fails at once, like any other unwritable name.
TEST_F(LogFileSafetyTest, PipeUnderTheNameDoesNotBlock) {
    MakeFolder(dir / "logs", 0700);
    ASSERT_EQ(::mkfifo((dir / "logs/host.log").c_str(), 0600), 0);
    auto log = OpenLog(dir / "logs/host.log");
    log->Log(nullptr, "first", llProgress);

    EXPECT_FALSE(log->IsEnabled());
    EXPECT_EQ(ReadFile(ErrorLog()),
              ErrorLine(dir / "logs/host.log", platform::ErrorMessage(ENXIO)) + "\r\n");
}

#endif

// A file of this user that exists already (here one that holds only the mark, which a run takes
// over) in a folder others cannot write to is used as before; its permissions are the user's.
TEST_F(LogFileSafetyTest, OwnExistingFileIsUsed) {
    MakeFolder(dir / "logs", 0755);
    WriteFile(dir / "logs/host.log", std::string(kBom));
#ifndef _WIN32
    ASSERT_EQ(::chmod((dir / "logs/host.log").c_str(), 0644), 0);
#endif
    auto log = OpenLog(dir / "logs/host.log");
    log->Log(nullptr, "first", llProgress);
    log->Log(nullptr, "second", llProgress);

    const ParsedLog parsed = ParseLog(ReadFile(dir / "logs/host.log"));
    EXPECT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.records.size(), 2u);
#ifndef _WIN32
    EXPECT_EQ(ModeOf(dir / "logs/host.log"), 0644u);
#endif
    EXPECT_FALSE(fs::exists(ErrorLog()));
}

TEST_F(LogFileSafetyTest, ErrorFileIsCreatedForTheOwnerOnly) {
    auto log = OpenLog(Unwritable());
    log->Log(nullptr, "first", llProgress);

    ASSERT_TRUE(fs::exists(fs::u8path(ErrorLog())));
#ifndef _WIN32
    EXPECT_EQ(ModeOf(ErrorLog()), 0600u);
    EXPECT_EQ(ModeOf(dir / "temp/Nelvo/TPluginICTracer"), 0700u);
    EXPECT_EQ(ModeOf(dir / "temp/Nelvo"), 0700u);
#endif
}

struct ErrorFileTrap {
    const char* name;
    std::function<void(const std::string& errorFile, const std::string& bait)> lay;
    std::function<std::string(const std::string& errorFile)> reason;
    bool links = false;
};

// The error file lives under the shared temporary folder; a trap there sends the line to the
// standard error stream instead.
TEST_F(LogFileSafetyTest, TrappedErrorFileGoesToStandardError) {
    const ErrorFileTrap traps[] = {
        {.name = "link planted as the error file",
         .lay =
             [](const std::string& errorFile, const std::string& target) {
                 MakeFolder(ExtractFileDir(errorFile), 0700);
                 Link(target, errorFile);
             },
         .reason =
             [](const std::string& errorFile) {
                 return "\"" + errorFile + "\" is a symbolic link";
             },
         .links = true},
        {.name = "error folder that everyone may write to",
         .lay = [](const std::string& errorFile,
                   const std::string&) { MakeFolder(ExtractFileDir(errorFile), 0777); },
         .reason =
             [](const std::string& errorFile) {
                 return "folder \"" + ExtractFileDir(errorFile) + "\" is writable by other users";
             }},
    };
    for (const auto& trap : traps) {
        SCOPED_TRACE(trap.name);
        if (trap.links && !CanLink(dir.Path())) {
            std::cout << "skipped, this system makes no links: " << trap.name << "\n";
            continue;
        }
        fs::remove_all(dir / "temp");
        WriteFile(bait, kBait);
        trap.lay(ErrorLog(), bait);
        const std::string file = Unwritable();
        auto log = OpenLog(file);

        ::testing::internal::CaptureStderr();
        log->Log(nullptr, "first", llProgress);
        const std::string printed = ::testing::internal::GetCapturedStderr();

        EXPECT_FALSE(log->IsEnabled());
        EXPECT_EQ(ReadFile(bait), kBait);
        EXPECT_EQ(printed, ErrorLine(file, FolderAsFileMessage()) + " (error file \"" + ErrorLog() +
                               "\" refused: " + trap.reason(ErrorLog()) + ")\n");
    }
}

// A setting that makes the configuration fail must not fail the call that logs first: for the
// global log that call is module set-up, before the program body runs.
class TFailingConfigLoger : public THostLoger {
public:
    mutable int asked = 0;

protected:
    std::string GetLogFileName() const override {
        ++asked;
        throw EFileError("settings unreadable");
    }
};

TEST(LogConfiguration, FailureLeavesTheLogOffWithoutRaising) {
    auto owned = std::make_unique<TFailingConfigLoger>();
    TFailingConfigLoger& log = *owned;

    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(log.Log(nullptr, "first", llError));
    EXPECT_NO_THROW(log.TraceStart(nullptr, "op"));
    const std::string printed = ::testing::internal::GetCapturedStderr();

    EXPECT_FALSE(log.IsEnabled());
    EXPECT_EQ(log.FileName(), "");
    EXPECT_EQ(log.asked, 1) << "the configuration is consulted once per run";
    EXPECT_EQ(printed, "Log switched off, its configuration failed: settings unreadable\n");

    ::testing::internal::CaptureStderr();
    {
        TScopedHostLoger installed(std::move(owned));
        EXPECT_NO_THROW(HostLoger->Log(nullptr, "through the global log", llError));
        EXPECT_FALSE(HostLoger->IsEnabled());
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace nelvo::test
