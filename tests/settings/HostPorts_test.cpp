/*
 * Tests port probing and the relocation of the host's HTTP and HTTPS ports. It also covers the
 * port page's validation and status texts, and the reachability text for the service host name.
 * ScriptedPorts stands in for the system with a fixed set of taken ports and records every port it
 * is asked about, in order. ScopedMessages captures log lines as "E:" or "M:" plus the message.
 * HostPortsTest loads settings from an INI path in a temporary folder, and CheckAndFind runs
 * FindPorts only when CheckPorts fails, passing it the busy set that CheckPorts filled. The tests
 * then compare the resulting ports, the exact probe order and the log lines.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "log/U_LogFile.h"
#include "platform/Net.h"
#include "platform/Socket.h"
#include "settings/U_HostPorts.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace nelvo {
namespace {

using testing::ElementsAre;

// The host log as "E:" (error) or "M:" (any other level) followed by the message.
class ScopedMessages {
public:
    // Folding the error flag into the string lets one vector comparison check both the level and
    // the text of every line.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        for (const auto& line : log_.Lines())
            lines.push_back((line.error ? "E:" : "M:") + line.message);
        return lines;
    }

private:
    // Each table case in CheckPortsTestsBothPortsHttpFirst makes its own instance, so that case
    // compares only its own lines.
    test::ScopedLogLines log_;
};

// A port probe over a set of taken ports that remembers every port it was asked about.
struct ScriptedPorts {
    // A port is reported busy only if it is in this set; every other port counts as free.
    std::set<std::int32_t> taken;
    // Duplicates are kept, so a port probed twice shows twice; the tests rely on this to prove
    // that a port was or was not probed again.
    std::vector<std::int32_t> tried;
    // The probe captures this, so the ScriptedPorts must outlive it. Every probe made here appends
    // to the same tried vector, so the two probes in CheckAndFind record the checks followed by
    // the search.
    TPortProbe Probe() {
        return [this](std::int32_t port) {
            tried.push_back(port);
            return taken.count(port) == 0;
        };
    }
};

// A socket listening on an ephemeral loopback port, closed with the object.
class Listener {
public:
    Listener() {
        int error = 0;
        // Port 0 lets the system pick a free ephemeral port. The error code is not inspected; the
        // test asserts a nonzero port instead.
        socket_ = platform::ListenOnLocalhost(0, 0, error);
        // Reads back the port actually bound, since the requested 0 says nothing about it.
        port_ = platform::LocalPort(socket_.Handle());
    }
    // Frees the port before the object ends, so a test can see the port become free again.
    void Close() { socket_.Close(); }
    int Port() const { return port_; }

private:
    platform::TSocket socket_;
    int port_ = 0;
};

class HostPortsTest : public testing::Test {
protected:
    // Nothing here writes the INI file, so every test starts from the ports the expectations
    // assume: 11741 for HTTP and 11742 for HTTPS.
    HostPortsTest() { settings.Load(); }
    // Changes the values in memory only; nothing is saved.
    void SetPorts(std::int32_t http, std::int32_t https) {
        settings.Server_RPC().SetPort(http);
        settings.Server_SSL().SetPort(https);
    }
    bool CheckAndFind() {
        TSettingsParts busy;
        // On success lastBusy stays empty, and FindPorts is never called.
        if (CheckPorts(settings, busy, ports.Probe())) return true;
        lastBusy = busy;
        // FindPorts gets the busy set that CheckPorts filled, so it searches only for the ports
        // found busy.
        return FindPorts(settings, busy, ports.Probe());
    }

    test::TempDir dir;
    // The path is built from dir, which is why dir is declared first: members are initialized in
    // declaration order.
    THostSettings settings{dir / "nelvo-host.ini"};
    ScriptedPorts ports;
    TSettingsParts lastBusy;
    ScopedMessages log;
};

TEST(IsPortFreeTest, PortHeldByAListenerIsBusyAndFreeAfterItCloses) {
    Listener listener;
    ASSERT_NE(listener.Port(), 0);
    const std::string port = std::to_string(listener.Port());
    // While the listener holds the port, binding it fails, so it is not free.
    EXPECT_FALSE(IsPortFree(port));
    listener.Close();
    EXPECT_TRUE(IsPortFree(port));
}

// Each text is rejected either because it does not parse as a plain decimal number, as with the
// empty, letter, space and hex cases, or because it is out of range, as with the negative, too
// large and overflowing cases.
TEST(IsPortFreeTest, TextThatIsNoPortIsNeverFree) {
    // "0" would otherwise bind some ephemeral port and pass.
    for (const char* text : {"", "0", "-1", "65536", "99999999999", "abc", "117 41", "0x2DDD"})
        EXPECT_FALSE(IsPortFree(text)) << '"' << text << '"';
}

// Both ports are probed, HTTP first, even when HTTP is already busy. The busy set is rebuilt from
// nothing and gets one "not available" line per busy port.
TEST_F(HostPortsTest, CheckPortsTestsBothPortsHttpFirst) {
    struct Case {
        std::set<std::int32_t> taken;
        bool result;
        TSettingsParts busy;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {.taken = {}, .result = true, .busy = {}, .lines = {}},
        {.taken = {11741},
         .result = false,
         .busy = {TSettingsPart::spHttpPort},
         .lines = {"M:HTTP port not available!"}},
        {.taken = {11742},
         .result = false,
         .busy = {TSettingsPart::spHttpsPort},
         .lines = {"M:HTTPS port not available!"}},
        {.taken = {11741, 11742},
         .result = false,
         .busy = {TSettingsPart::spHttpPort, TSettingsPart::spHttpsPort},
         .lines = {"M:HTTP port not available!", "M:HTTPS port not available!"}},
    };
    for (const Case& c : cases) {
        // This is a fresh capture per case, so the lines of earlier cases do not leak into the
        // comparison.
        ScopedMessages messages;
        ScriptedPorts scripted{c.taken, {}};
        TSettingsParts busy{TSettingsPart::spDomains};  // stale content must go
        EXPECT_EQ(CheckPorts(settings, busy, scripted.Probe()), c.result);
        EXPECT_EQ(busy, c.busy);
        // The order is fixed whatever the result, so the check never stops early at the first busy
        // port.
        EXPECT_THAT(scripted.tried, ElementsAre(11741, 11742));
        EXPECT_EQ(messages.Lines(), c.lines);
    }
}

// Taken {11741, 11743}. The check finds HTTP busy and HTTPS free. The HTTP search starts above
// 11741: 11742 belongs to HTTPS and is skipped without a probe (it appears once in tried, from the
// check), 11743 is taken, and 11744 is free.
TEST_F(HostPortsTest, BusyHttpPortMovesUpPastTheHttpsPort) {
    ports.taken = {11741, 11743};
    EXPECT_TRUE(CheckAndFind());
    EXPECT_EQ(lastBusy, TSettingsParts{TSettingsPart::spHttpPort});
    EXPECT_EQ(settings.Server_RPC().Port(), 11744);
    EXPECT_EQ(settings.Server_SSL().Port(), 11742);
    // The first two entries come from CheckPorts; the last two come from the HTTP search.
    EXPECT_THAT(ports.tried, ElementsAre(11741, 11742, 11743, 11744));
    EXPECT_THAT(log.Lines(),
                ElementsAre("M:HTTP port not available!", "M:Changed HTTP port to 11744"));
}

TEST_F(HostPortsTest, BothBusyHttpMovesFirstAndHttpsSkipsItsNewPort) {
    SetPorts(11742, 11743);
    ports.taken = {11742, 11743};
    EXPECT_TRUE(CheckAndFind());
    EXPECT_EQ(settings.Server_RPC().Port(), 11744);
    EXPECT_EQ(settings.Server_SSL().Port(), 11745);
    // Checks, then HTTP skips 11743 and takes 11744, then HTTPS skips 11744.
    EXPECT_THAT(ports.tried, ElementsAre(11742, 11743, 11744, 11745));
    // All "not available" lines come before any "Changed" line, because every check finishes
    // before the search starts.
    EXPECT_THAT(log.Lines(),
                ElementsAre("M:HTTP port not available!", "M:HTTPS port not available!",
                            "M:Changed HTTP port to 11744", "M:Changed HTTPS port to 11745"));
}

// Both defaults are busy. HTTP moves from 11741 past the taken 11742 to 11743, and HTTPS moves
// past 11743, now HTTP's port, to 11744.
TEST_F(HostPortsTest, DefaultsBothBusyLandOnTheNextTwoPorts) {
    ports.taken = {11741, 11742};
    EXPECT_TRUE(CheckAndFind());
    EXPECT_EQ(settings.Server_RPC().Port(), 11743);
    EXPECT_EQ(settings.Server_SSL().Port(), 11744);
}

// HTTPS sits at 65534 and is taken. The search has no candidate above it, so it fails without
// probing. The only error-level line reports the failure, and the port stays at its old value.
TEST_F(HostPortsTest, NoCandidateAboveTheLastPortFailsAndKeepsThePort) {
    SetPorts(11741, 65534);
    ports.taken = {65534};
    EXPECT_FALSE(CheckAndFind());
    EXPECT_EQ(settings.Server_SSL().Port(), 65534);
    EXPECT_THAT(ports.tried, ElementsAre(11741, 65534));  // the checks only; 65535 never tried
    EXPECT_THAT(log.Lines(),
                ElementsAre("M:HTTPS port not available!", "E:Failed to find available ports!"));
}

TEST_F(HostPortsTest, FailedHttpSearchLeavesHttpsUnsearched) {
    SetPorts(65533, 65534);
    ports.taken = {65533, 65534};
    // HTTP at 65533 is busy, and its only higher candidate is HTTPS's 65534. The search fails on
    // HTTP, so HTTPS is never searched, even though it is busy too.
    EXPECT_FALSE(CheckAndFind());
    // The only candidate above 65533 is the HTTPS port, which is skipped.
    EXPECT_THAT(ports.tried, ElementsAre(65533, 65534));
    EXPECT_EQ(settings.Server_RPC().Port(), 65533);
    EXPECT_EQ(settings.Server_SSL().Port(), 65534);
}

// With only 11741 taken, HTTP moves past HTTPS's 11742 to 11743. Saving with lastBusy, which holds
// only the HTTP part, writes the HTTP section. Because the file did not exist before, the HTTPS
// section must be absent.
TEST_F(HostPortsTest, MovedPortIsSavedAloneWithTheBusySet) {
    ports.taken = {11741};
    ASSERT_TRUE(CheckAndFind());
    settings.Save(lastBusy);
    const std::string ini = test::ReadFile(dir / "nelvo-host.ini");
    EXPECT_NE(ini.find("[Server_HTTP]"), std::string::npos) << ini;
    EXPECT_NE(ini.find("Port=11743"), std::string::npos) << ini;
    EXPECT_EQ(ini.find("[Server_HTTPS]"), std::string::npos) << ini;
}

class PortPageTest : public testing::Test {
protected:
    // The default is 11741 and the current port is 11750. The validation and status functions
    // treat the current port as held by the host itself.
    PortPageTest() {
        listener.SetDefault(11741);
        listener.SetPort(11750);
    }
    TDaemonSettings listener;
    ScriptedPorts ports;
};

// The range check comes first. A failure there leaves tried empty, because nothing is probed, and
// the edit is reset to the current port. The current port passes without a probe. Any other port
// in range is probed once, and a taken one gives a message that names the port.
TEST_F(PortPageTest, ValidatePort) {
    const std::string range = "Порт должен находиться в диапазоне [1024..65534]!";
    struct Case {
        const char* edit;
        bool ok;
        std::string message;
        std::vector<std::int32_t> tried;
    };
    const Case cases[] = {
        {.edit = "80", .ok = false, .message = range, .tried = {}},
        {.edit = "1023", .ok = false, .message = range, .tried = {}},
        {.edit = "65535", .ok = false, .message = range, .tried = {}},
        {.edit = "", .ok = false, .message = range, .tried = {}},
        {.edit = "12a", .ok = false, .message = range, .tried = {}},
        {.edit = "1024", .ok = true, .message = "", .tried = {1024}},
        {.edit = "65534", .ok = true, .message = "", .tried = {65534}},
        // the current port: the host itself holds it
        {.edit = "11750", .ok = true, .message = "", .tried = {}},
        {.edit = "11760", .ok = false, .message = "Порт 11760 занят!", .tried = {11760}},
    };
    // 11750 is taken, as the running host would hold it. The "11750" case still passes, because
    // its port is never probed.
    ports.taken = {11750, 11760};
    for (const Case& c : cases) {
        // Cleared so that each case's probes are compared on their own.
        ports.tried.clear();
        const TPortCheck check = ValidatePort(c.edit, listener, ports.Probe());
        EXPECT_EQ(check.Ok, c.ok) << c.edit;
        EXPECT_EQ(check.Message, c.message) << c.edit;
        // On success the edit keeps the typed text; on any failure it falls back to the current
        // port, "11750".
        EXPECT_EQ(check.EditText, c.ok ? std::string(c.edit) : "11750") << c.edit;
        EXPECT_EQ(ports.tried, c.tried) << c.edit;
    }
}

// A port other than the default needs at least one domain to be told about the change. The default
// port 11741 passes with no domains, and any domain lets 11750 pass.
TEST_F(PortPageTest, CheckPortDomainsNeedsADomainForANonDefaultPort) {
    TCommonSettings common;
    const std::string message = "Укажите домен для информирования о смене порта!";
    common.SetDomains("");
    EXPECT_EQ(CheckPortDomains("11750", listener, common).Message, message);
    EXPECT_FALSE(CheckPortDomains("11750", listener, common).Ok);
    EXPECT_TRUE(CheckPortDomains("11741", listener, common).Ok);
    common.SetDomains("bank.example");
    EXPECT_TRUE(CheckPortDomains("11750", listener, common).Ok);
}

TEST_F(PortPageTest, StatusTextsAndTestButton) {
    // For the current port, the text is the same whatever the free flag says.
    EXPECT_EQ(PortStatusText("11750", true, listener), "Порт 11750 сейчас занят хост-приложением.");
    EXPECT_EQ(PortStatusText("11750", false, listener),
              "Порт 11750 сейчас занят хост-приложением.");
    EXPECT_EQ(PortStatusText("11751", true, listener), "Порт 11751 свободен!");
    EXPECT_EQ(PortStatusText("11751", false, listener), "Порт 11751 занят!");

    ports.taken = {11750, 11760};
    EXPECT_EQ(TestPortText("11750", listener, ports.Probe()),
              "Порт 11750 сейчас занят хост-приложением.");
    EXPECT_EQ(TestPortText("11760", listener, ports.Probe()), "Порт 11760 занят!");
    EXPECT_EQ(TestPortText("11761", listener, ports.Probe()), "Порт 11761 свободен!");
    // Text that is not a number is reported as busy, not as invalid.
    EXPECT_EQ(TestPortText("x", listener, ports.Probe()), "Порт x занят!");
}

// The resolver is called on the first Text only, and its answer is kept. A first miss therefore
// stays a miss even though the resolver would answer on the second call, and calls stays at 1.
TEST(AddressStatusTest, FirstAnswerIsKeptForTheRun) {
    int calls = 0;
    TAddressStatus status([&calls]() -> std::optional<std::string> {
        if (++calls == 1) return std::nullopt;
        return "127.0.0.1";
    });
    const std::string down = std::string("Адрес ") + ServiceHostName + " НЕ доступен!";
    EXPECT_EQ(status.Text(), down);
    EXPECT_EQ(status.Text(), down);
    EXPECT_EQ(calls, 1);

    TAddressStatus up([]() -> std::optional<std::string> { return "127.0.0.1"; });
    // A resolved address is shown in parentheses after the host name.
    EXPECT_EQ(up.Text(), std::string("Адрес ") + ServiceHostName + " (127.0.0.1) доступен!");
}

TEST(ResolveTest, ResolverAnswersAndMisses) {
    EXPECT_THAT(platform::ResolveIPv4("localhost"), testing::Contains("127.0.0.1"));
    // A name under the ".invalid" domain is not expected to resolve, so the result must be empty,
    // as for an empty name.
    EXPECT_TRUE(platform::ResolveIPv4("no-such-host.invalid").empty());
    EXPECT_TRUE(platform::ResolveIPv4("").empty());
}

TEST(ResolveTest, ServiceHostNameResolvesToLoopback) {
    const std::optional<std::string> address = ResolveServiceHost();
    // CheckLocalAddress must agree with whether ResolveServiceHost got an address. This is checked
    // before the skip, so it holds on machines that cannot resolve the name as well.
    EXPECT_EQ(CheckLocalAddress(), address.has_value());
    if (!address) {
        GTEST_SKIP() << "this machine's resolver does not answer *.localhost names; install "
                        "libnss-myhostname (./dev.sh does) and have \"myhostname\" on the hosts "
                        "line of /etc/nsswitch.conf";
    }
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(AddressStatusText(),
              std::string("Адрес ") + ServiceHostName + " (127.0.0.1) доступен!");
}

}  // namespace
}  // namespace nelvo
