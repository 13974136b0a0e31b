// The log file as a support engineer reads it: mark, header block, then whole records from every
// thread, never torn; a later run starts a file of its own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "support/E2eFiles.h"
#include "support/E2eHost.h"
#include "support/E2eLog.h"
#include "support/E2eNet.h"
#include "support/E2eTls.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Splits only on CR LF. A trailing piece with no CR LF is kept with "<no CR LF>" appended, so a
// line ending in a bare LF fails the comparisons instead of passing them: "a\r\nb" gives {"a",
// "b<no CR LF>"}, while "a\r\n" gives {"a"}.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t eol = text.find("\r\n", pos);
        if (eol == std::string::npos) {
            lines.push_back(text.substr(pos) + "<no CR LF>");
            break;
        }
        lines.push_back(text.substr(pos, eol - pos));
        pos = eol + 2;
    }
    return lines;
}

// Checks the eight header lines against this machine: the program's canonical path as the host
// sees it, the expected version, a build time made of a dotted date and a colon-separated time, a
// numeric ID, the host name and a non-empty OS version.
void ExpectHeader(const ParsedLog& log) {
    const auto lines = Lines(log.headerText);
    ASSERT_EQ(lines.size(), 8u) << log.headerText;
    // A zeroed buffer and a size one short of it keep the name terminated even if gethostname
    // truncates it.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_EQ(lines[0], "NelvoPluginTracer:");
    EXPECT_EQ(lines[1], "  LogType:      NelvoPluginTracer");
    EXPECT_EQ(lines[2], "  Full name:    " + HostPath(fs::canonical(HostProgram()).string()));
    EXPECT_EQ(lines[3], std::string("  Version:      ") + NELVO_EXPECTED_VERSION);
    EXPECT_TRUE(std::regex_match(lines[4],
                                 std::regex(R"(  Build time:   \d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d)")))
        << lines[4];
    EXPECT_TRUE(std::regex_match(lines[5], std::regex(R"(  ID:           \d+)"))) << lines[5];
    // Windows names the computer in capitals.
    std::string name = host;
    if (WindowsHost())
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(lines[6], "  Host Name:    " + name);
    EXPECT_TRUE(std::regex_match(lines[7], std::regex(R"(  OS Version:   \S.*)"))) << lines[7];
}

// Each message, in this order, somewhere after the previous one.
void ExpectInOrder(const std::vector<LogRecord>& records,
                   const std::vector<std::string>& messages) {
    // The search starts at -1, so the first message is looked for from record 0. After a missing
    // message the search position stays where it was, so the remaining messages are still checked
    // in order from the last one found.
    int at = -1;
    for (const auto& message : messages) {
        const int next = FindMessage(records, message, at + 1);
        EXPECT_GT(next, at) << "\"" << message << "\" missing or out of order";
        if (next > at) at = next;
    }
}

TEST(LogFile, HeaderAndRecordsStayWholeUnderConcurrentRequests) {
    RunningHost host;
    std::vector<std::thread> clients;
    std::atomic<int> served{0};
    // Eight threads make five requests each, even-numbered threads over plain HTTP and odd ones
    // over HTTPS, which is 40 in all. The counter is atomic because every thread increments it.
    for (int t = 0; t < 8; ++t)
        clients.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                const std::string request = TrustedGet("/api/v1/version");
                std::string bytes =
                    t % 2 == 0
                        ? Exchange(host.HttpPort(), request, Scaled(10s)).bytes
                        : TlsExchange(host.HttpsPort(), host.Box().CaFile(), request, Scaled(10s))
                              .bytes;
                auto reply = ParseReply(bytes);
                if (reply && reply->status == 200) ++served;
            }
        });
    for (auto& c : clients) c.join();
    EXPECT_EQ(served, 40);
    EXPECT_EQ(host.Process().Terminate(), 0) << host.Describe();

    // Exactly one file, host.log, shows that this run started a single log file.
    ASSERT_EQ(ListDir(host.Box().LogDir()), std::vector<std::string>{"host.log"});
    const ParsedLog log = ParseLog(ReadFile(host.Box().LogFile()));
    EXPECT_EQ(log.error, "") << "the file must parse whole";
    ExpectHeader(log);
    ExpectInOrder(
        log.records,
        {"Starting HTTP/HTTPS server...", "Current settings", "Starting HTTPS server...",
         "Starting HTTP server...", "HTTP/HTTPS server started!", "Stopping HTTP/HTTPS server...",
         "Stopping HTTPS server...", "Stopping HTTP server...", "HTTP/HTTPS server stopped!",
         "Clearing temporary files...", "Temporary files cleared!"});

    // The settings record's body must name the ports the host was actually started on.
    const int settings = FindMessage(log.records, "Current settings");
    ASSERT_GE(settings, 0);
    const std::string& detail = log.records[static_cast<size_t>(settings)].body;
    EXPECT_NE(detail.find("HTTP Port: " + std::to_string(host.HttpPort())), std::string::npos)
        << detail;
    EXPECT_NE(detail.find("HTTPS Port: " + std::to_string(host.HttpsPort())), std::string::npos)
        << detail;

    // At least one reply record per served request is expected. More than three distinct thread
    // ids shows that connection threads log under their own ids.
    EXPECT_GE(CountMessages(log.records, "Reply: Status = 200"), 40);
    std::set<std::string> threads;
    for (const auto& r : log.records) threads.insert(r.threadId);
    EXPECT_GT(threads.size(), 3u) << "connection threads log under their own ids";
}

TEST(LogFile, ASecondRunContinuesInANumberedFileAndLeavesTheFirstAlone) {
    RunningHost host;
    EXPECT_EQ(host.Process().Terminate(), 0) << host.Describe();
    const std::string first = ReadFile(host.Box().LogFile());
    ASSERT_NE(first, "");

    // The restart reuses the same ports. The first file must stay byte for byte as it was, and the
    // new run writes host_1.log beside it.
    host.Start(host.HttpPort(), host.HttpsPort());
    EXPECT_EQ(host.Process().Terminate(), 0) << host.Describe();
    EXPECT_EQ(ReadFile(host.Box().LogFile()), first);
    ASSERT_EQ(ListDir(host.Box().LogDir()), (std::vector<std::string>{"host.log", "host_1.log"}));
    const ParsedLog second = ParseLog(ReadFile(host.Box().LogDir() + "/host_1.log"));
    EXPECT_EQ(second.error, "");
    ExpectHeader(second);
    EXPECT_GE(FindMessage(second.records, "HTTP/HTTPS server started!"), 0);
}

// Another account lays a trap where the README's example puts the log (under the temporary
// folder): the program must not write through it, must leave one line in its error file and run
// on without a log.
struct LogTrap {
    const char* name;
    // Only trap cases that change a folder's owner need this; chown to another account requires
    // root.
    bool asRoot;          // changes an owner: runs only for root
    std::string logFile;  // the FileName setting
    // Puts the trap in place in the sandbox before the program starts; bait is the file the trap
    // points to.
    std::function<void(Sandbox&, const std::string& bait)> lay;
    // Gives the text that must end the single line of the error file for this trap.
    std::function<std::string(Sandbox&)> reason;
};

TEST(LogFile, TrapsUnderTheTemporaryFolderAreRefused) {
    if (WindowsHost())
        GTEST_SKIP() << "Wine shows a program neither the links nor the owners of Linux files; the "
                        "Windows forms (reparse points, owners) are tested on the Windows layer";
    const LogTrap traps[] = {
        {.name = "link planted as the log file",
         .asRoot = false,
         .logFile = "%Temp%/Nelvo/host.log",
         .lay =
             [](Sandbox& box, const std::string& bait) {
                 // The folder is owner-only, so the planted link is the only fault; its target is
                 // the bait, whose content must stay "precious".
                 fs::create_directories(box.Tmp() + "/Nelvo");
                 fs::permissions(box.Tmp() + "/Nelvo", fs::perms::owner_all,
                                 fs::perm_options::replace);
                 fs::create_symlink(bait, box.Tmp() + "/Nelvo/host.log");
             },
         .reason =
             [](Sandbox& box) {
                 return "\"" + box.Tmp() + "/Nelvo/host.log\" is a symbolic link";
             }},
        {.name = "log folder created open for everyone",
         .asRoot = false,
         .logFile = "%Temp%/Nelvo/host.log",
         .lay =
             [](Sandbox& box, const std::string& bait) {
                 fs::create_directories(box.Tmp() + "/Nelvo");
                 // perms::all makes the folder writable by everyone, and this fault is reported
                 // even though a link is planted too.
                 fs::permissions(box.Tmp() + "/Nelvo", fs::perms::all, fs::perm_options::replace);
                 fs::create_symlink(bait, box.Tmp() + "/Nelvo/host.log");
             },
         .reason =
             [](Sandbox& box) {
                 return "folder \"" + box.Tmp() + "/Nelvo\" is writable by other users";
             }},
        {.name = "log folder of another user",
         .asRoot = true,
         .logFile = "%Temp%/Nelvo/host.log",
         .lay =
             [](Sandbox& box, const std::string&) {
                 fs::create_directories(box.Tmp() + "/Nelvo");
                 // Owner and group 4242 hand the folder to another account; chown needs root,
                 // hence asRoot.
                 ASSERT_EQ(::chown((box.Tmp() + "/Nelvo").c_str(), 4242, 4242), 0);
             },
         .reason =
             [](Sandbox& box) {
                 return "folder \"" + box.Tmp() + "/Nelvo\" belongs to another user";
             }},
    };
    for (const auto& trap : traps) {
        SCOPED_TRACE(trap.name);
        // Root-only traps are skipped with a printed note instead of failing the test.
        if (trap.asRoot && ::geteuid() != 0) {
            std::cout << "skipped, needs root: " << trap.name << "\n";
            continue;
        }
        RunningHost::Options options;
        // Turns off the sandbox's own log setting, so the only log configuration is the trap's
        // FileName line.
        options.log = false;
        options.extraIni = "[Log]\nFileName=" + trap.logFile + "\n";
        std::string bait;
        options.prepare = [&](Sandbox& box) {
            bait = box.Root() + "/bait.txt";
            WriteFile(bait, "precious\n");
            trap.lay(box, bait);
        };
        RunningHost host(options);
        EXPECT_EQ(host.Process().Terminate(), 0) << host.Describe();
        // The output must say the log is off because the configured file cannot be used, so it is
        // not mistaken for a run with no log configured.
        EXPECT_NE(
            host.Process().Output().find("Log file:  off: " + trap.logFile + " cannot be used"),
            std::string::npos)
            << "a refused log must not read as no log at all: " << host.Process().Output();

        const std::string log = host.Box().Tmp() + "/Nelvo/host.log";
        EXPECT_EQ(ReadFile(bait), "precious\n");
        // The error file lies under the same trapped folder and must exist with exactly one line.
        const std::string errorFile = host.Box().Tmp() + "/Nelvo/TPluginICTracer/Error.log";
        const std::string errors = ReadFile(errorFile);
        const auto lines = Lines(errors);
        ASSERT_EQ(lines.size(), 1u) << errors;
        // That line ends with the log path, given twice, and then this trap's reason.
        EXPECT_TRUE(lines[0].ends_with("->Error write to file \"" + log +
                                       "\" : Error write to file \"" + log +
                                       "\": " + trap.reason(host.Box())))
            << lines[0];
        struct stat info {};
        ASSERT_EQ(::stat(errorFile.c_str(), &info), 0);
        // Only the owner may read and write the error file.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
}

}  // namespace
}  // namespace e2e
