// Ports as the program chooses, stores and publishes them: a busy port moves upward (never onto
// the other listener's port), only the moved port's section is written, and every trusted
// origin's Local Storage file receives the new port.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/E2eFiles.h"
#include "support/E2eHost.h"
#include "support/E2eLog.h"
#include "support/E2eNet.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The key the program writes into each Local Storage file; its value is compared with the port as
// Utf16Port encodes it.
const char kPortKey[] = "NelvoPluginHost_Port_ZRB";
// Five built-in domains, each published under both schemes, so ten origin files are expected in
// all.
const std::vector<std::string> kBuiltInDomains = {"www.zrb.example", "online.zrb.example",
                                                  "business.zrb.example", "dbo.zrb.example",
                                                  "sign.zrb.example"};

std::set<std::string> ExpectedLocalStorageFiles() {
    std::set<std::string> names;
    for (const auto& domain : kBuiltInDomains) {
        names.insert("https_" + domain + "_0.localstorage");
        names.insert("http_" + domain + "_0.localstorage");
    }
    return names;
}

// Every origin file holds the HTTPS port (written last of the pair), and the log shows the pair
// in order for each origin.
void ExpectPublished(RunningHost& host, int httpPort, int httpsPort) {
    const std::string dir = host.Box().LocalStorageDir();
    const auto names = ListDir(dir);
    // Set equality fails on an extra file as well as on a missing one.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), ExpectedLocalStorageFiles());
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const auto rows = ReadLocalStorage(dir + "/" + name);
        // An ASSERT in this helper returns from the helper only, so the caller's own checks after
        // ExpectPublished still run.
        ASSERT_EQ(rows.count(kPortKey), 1u);
        EXPECT_EQ(rows.at(kPortKey), Utf16Port(httpsPort));
    }
    const auto records = ReadLogRecords(host.Box().LogDir());
    // Each origin carries ":0", matching the "_0" in its file name.
    for (const auto& domain : kBuiltInDomains)
        for (const std::string scheme : {"https://", "http://"}) {
            const std::string origin = scheme + domain + ":0";
            const int first =
                FindMessage(records, "Port " + std::to_string(httpPort) + " written for " + origin);
            EXPECT_GE(first, 0) << origin;
            // The search for the HTTPS line starts at the HTTP line's index, so a result above
            // first proves it was logged later; if the HTTP line is missing, the EXPECT_GE above
            // already fails.
            EXPECT_GT(
                FindMessage(records, "Port " + std::to_string(httpsPort) + " written for " + origin,
                            first),
                first)
                << origin;
        }
}

// Offsets rather than port numbers, so each case runs on whatever free run FreePortRun finds.
struct BusyCase {
    const char* name;
    int http, https;            // configured, as offsets from a run of four free ports
    std::vector<int> busy;      // offsets held by another program
    int finalHttp, finalHttps;  // where the listeners must end up
};

void PrintTo(const BusyCase& c, std::ostream* out) {
    *out << c.name;
}

class MovedPortTest : public ::testing::TestWithParam<BusyCase> {};

TEST_P(MovedPortTest, MovesUpwardWritesOnlyItsSectionAndPublishes) {
    const BusyCase& c = GetParam();
    // Four ports cover the largest offset the cases use: BothBusy ends HTTPS on offset 3.
    const int base = FreePortRun(4);
    std::vector<Fd> held;
    // The sockets stay in held until the test ends, so the ports are still taken while the program
    // starts and searches.
    for (int offset : c.busy) held.push_back(OccupyPort(base + offset));

    RunningHost::Options options;
    options.localStorage = true;
    options.iniHttpPort = base + c.http;
    options.iniHttpsPort = base + c.https;
    // The ports the listeners must end on are given here, e.g. HttpBusy passes base+2 and base+1.
    RunningHost host(base + c.finalHttp, base + c.finalHttps, options);

    const IniFile ini(ReadFile(host.Box().IniPath()));
    // Section names are expected in lower case, while Keys and Value below are called with
    // mixed-case names.
    EXPECT_EQ(ini.Sections(), (std::vector<std::string>{"log", "server_http", "server_https"}))
        << "no section but the ports may be added";
    EXPECT_EQ(ini.Keys("Server_HTTP"), std::vector<std::string>{"port"});
    EXPECT_EQ(ini.Keys("Server_HTTPS"), std::vector<std::string>{"port"});
    EXPECT_EQ(ini.Value("Server_HTTP", "Port"), std::to_string(base + c.finalHttp));
    EXPECT_EQ(ini.Value("Server_HTTPS", "Port"), std::to_string(base + c.finalHttps));
    // The log path is stored in the form HostPath gives the sandbox's log file.
    EXPECT_EQ(ini.Value("Log", "FileName"), HostPath(host.Box().LogFile()));

    const auto records = ReadLogRecords(host.Box().LogDir());
    // For HttpsBusy, https goes from 0 to 2 and http stays 1, so only "HTTPS port not available!"
    // and "Changed HTTPS port to" must appear.
    const bool httpMoved = c.finalHttp != c.http;
    const bool httpsMoved = c.finalHttps != c.https;
    // Comparing the found flag with the moved flag checks both ways: the warning is present when
    // the port moved and absent when it did not.
    EXPECT_EQ(FindMessage(records, "HTTP port not available!") >= 0, httpMoved);
    EXPECT_EQ(FindMessage(records, "HTTPS port not available!") >= 0, httpsMoved);
    if (httpMoved) {
        EXPECT_GE(
            FindMessage(records, "Changed HTTP port to " + std::to_string(base + c.finalHttp)), 0);
    }
    if (httpsMoved) {
        EXPECT_GE(
            FindMessage(records, "Changed HTTPS port to " + std::to_string(base + c.finalHttps)),
            0);
    }
    ExpectPublished(host, base + c.finalHttp, base + c.finalHttps);
}

// HttpBusy traced: offset 0 is held, the upward search meets offset 1, which is HTTPS's port,
// skips it and settles on 2.
INSTANTIATE_TEST_SUITE_P(
    Ports, MovedPortTest,
    ::testing::Values(
        // The search skips the other listener's port.
        BusyCase{.name = "HttpBusy",
                 .http = 0,
                 .https = 1,
                 .busy = {0},
                 .finalHttp = 2,
                 .finalHttps = 1},
        BusyCase{.name = "HttpsBusy",
                 .http = 1,
                 .https = 0,
                 .busy = {0},
                 .finalHttp = 1,
                 .finalHttps = 2},
        // HTTP moves first, skipping the HTTPS port; HTTPS then skips HTTP's new port.
        BusyCase{.name = "BothBusy",
                 .http = 0,
                 .https = 1,
                 .busy = {0, 1},
                 .finalHttp = 2,
                 .finalHttps = 3},
        BusyCase{.name = "NeitherBusy",
                 .http = 0,
                 .https = 1,
                 .busy = {},
                 .finalHttp = 0,
                 .finalHttps = 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Without localStorage and with both ports free, the settings file must stay byte for byte as
// written.
TEST(Ports, NeitherBusyWritesNothing) {
    const int base = FreePortRun(2);
    RunningHost::Options options;
    RunningHost host(base, base + 1, options);
    // The snapshot is taken while the program runs and compared only after it has exited, so a
    // write made on shutdown is caught too.
    const std::string before = ReadFile(host.Box().IniPath());
    EXPECT_EQ(host.Process().Terminate(), 0) << host.Describe();
    EXPECT_EQ(ReadFile(host.Box().IniPath()), before) << "nothing differed from the file";
}

TEST(Ports, PublicationReplacesOnlyItsOwnKey) {
    const std::string file = "https_www.zrb.example_0.localstorage";
    RunningHost::Options options;
    options.localStorage = true;
    options.prepare = [&](Sandbox& box) {
        // A stale port and a page value with an embedded zero byte; the length 7 keeps the "\0"
        // and the "me" after it in the string.
        WriteLocalStorage(
            box.LocalStorageDir() + "/" + file,
            {{kPortKey, Utf16Port(11742)}, {"page-setting", std::string("keep\0me", 7)}});
    };
    RunningHost host(options);
    const auto rows = ReadLocalStorage(host.Box().LocalStorageDir() + "/" + file);
    // Two rows: the port row was replaced in place, not added beside the old one.
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.at(kPortKey), Utf16Port(host.HttpsPort()));
    EXPECT_EQ(rows.at("page-setting"), std::string("keep\0me", 7)) << "the page's own data stays";
    ExpectPublished(host, host.HttpPort(), host.HttpsPort());
}

// Default options set up no Local Storage folder: the program must log that and must not create
// the browser's settings folder.
TEST(Ports, NoLocalStorageFolderMeansNothingIsCreated) {
    RunningHost host;
    EXPECT_TRUE(WaitForMessage(host.Box().LogDir(), "LocalStorage folder not found!", Scaled(2s)));
    EXPECT_FALSE(fs::exists(host.Box().Config() + "/google-chrome"));
}

}  // namespace
}  // namespace e2e
