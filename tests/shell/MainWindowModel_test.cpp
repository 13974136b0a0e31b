// The main window's behaviour without a window: a host of the test's own and a view that records
// what it is asked. The start sequence and its error icon, the idle hiding of the tray icon, the
// restart checks, the settings page's controls, the later start and the logs item.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "shell/U_MainWindowModel.h"
#include "support/FakeMainWindowHost.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "tools/QxSysTools.h"

namespace nelvo {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

using TFakeHost = test::FakeMainWindowHost;

// What the window would show.
class TFakeView : public IMainWindowView {
public:
    void ShowWindow() override { Hidden = false; }
    void HideWindow() override { Hidden = true; }
    bool WindowHidden() const override { return Hidden; }
    void ShowStatus(const std::string& text) override { Status = text; }
    void ShowTabs(bool shown) override { Tabs = shown; }
    void ShowDevControls(bool dev) override { DevControls = dev; }
    void EnableStart(bool enabled) override { StartEnabled = enabled; }
    void EnableStop(bool enabled) override { StopEnabled = enabled; }
    void SetErrorIcon(bool error) override { ErrorIcon = error; }
    void ShowTrayIcon(bool shown) override { TrayShown = shown && !TrayFreed; }
    bool TrayIconShown() const override { return TrayShown; }
    void FreeTrayIcon() override {
        TrayFreed = true;
        TrayShown = false;
    }
    void StartStartTimer(std::chrono::milliseconds interval) override {
        StartTimer = true;
        StartInterval = interval;
    }
    void StopStartTimer() override { StartTimer = false; }
    void StartTrayTimer() override { TrayTimer = true; }
    void StopTrayTimer() override { TrayTimer = false; }
    void SetTrayInterval(std::chrono::milliseconds interval) override { TrayInterval = interval; }
    std::string PortText(TPortFrame frame) const override { return Ports.at(frame); }
    void ShowPortText(TPortFrame frame, const std::string& text) override { Ports[frame] = text; }
    std::vector<std::string> DomainLines() const override { return Domains; }
    void ShowDomainLines(const std::vector<std::string>& lines) override { Domains = lines; }
    std::string IdleText() const override { return Idle; }
    void ShowIdleText(const std::string& text) override { Idle = text; }
    void ShowMessage(const std::string& text, TMsgDlgType) override { Messages.push_back(text); }
    void ShowBox(TBoxKind, const std::string& text) override { Boxes.push_back(text); }
    bool OpenFolder(const std::string& folder) override {
        Opened.push_back(folder);
        return OpenWorks;
    }

    bool Hidden = true;
    std::string Status;
    bool Tabs = false;
    bool DevControls = false;
    bool StartEnabled = true;
    bool StopEnabled = true;
    bool ErrorIcon = false;
    bool TrayShown = false;
    bool TrayFreed = false;
    bool StartTimer = false;
    std::chrono::milliseconds StartInterval{};
    bool TrayTimer = false;
    std::chrono::milliseconds TrayInterval = TrayTickInterval;
    std::map<TPortFrame, std::string> Ports;
    std::vector<std::string> Domains;
    std::string Idle;
    std::vector<std::string> Messages;
    std::vector<std::string> Boxes;
    std::vector<std::string> Opened;
    bool OpenWorks = true;
};

using std::chrono::seconds;
using TClock = std::chrono::steady_clock;
constexpr TClock::time_point kClockStart{std::chrono::hours(1000)};  // any reading of the clock

class MainWindowModelTest : public ::testing::Test {
protected:
    ~MainWindowModelTest() override { End(); }

    void WriteIni(const std::string& text) { test::WriteFile(Ini_, text); }
    // The model made and begun, the host's steps set before it runs them.
    TMainWindowModel& Make(const std::function<void(TFakeHost&)>& prepare = {}) {
        End();
        Host_.emplace(Ini_);
        if (prepare) prepare(*Host_);
        View_.emplace();
        TMainWindowModelEnv env;
        env.Now = [this] { return Now_; };
        env.AskDomain = [this](const std::string&, TDomainQuestion::TDone done) {
            ++Asked_;
            done(false);
        };
        Model_.emplace(*Host_, *View_, std::move(env));
        Model_->Begin();
        return *Model_;
    }
    // Runs the start timer until it stops (at most the tick limit and one).
    void FinishStart() {
        for (int i = 0; i <= StartTickLimit && View_->StartTimer; ++i)
            Model_->Tick(TMainWindowModel::TTimer::Start);
    }
    void End() {
        if (!Model_) return;
        Model_->End();
        Model_.reset();
    }

    test::ScopedLogLines Log_;
    TempDir Dir_;
    std::string Ini_ = Dir_ / "nelvo-host.ini";
    std::optional<TFakeHost> Host_;
    std::optional<TFakeView> View_;
    std::optional<TMainWindowModel> Model_;
    TClock::time_point Now_ = kClockStart;
    int Asked_ = 0;  // domain questions shown
};

bool Logged(const test::ScopedLogLines& log, const std::string& message) {
    for (const test::LogLine& line : log.Lines())
        if (line.message == message) return true;
    return false;
}

TEST(TypedNumberTest, DigitsOnlyAndNothingWhenEmptyOrTooLarge) {
    const struct {
        const char* text;
        std::optional<int> value;
    } cases[] = {{"300", 300},          {"0", 0},
                 {"0300", 300},         {"", std::nullopt},
                 {"12a", std::nullopt}, {"99999999999", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(TypedNumber(c.text), c.value) << c.text;
}

TEST(WholeSecondsTest, TruncatesAndForgivesRounding) {
    EXPECT_EQ(WholeSeconds(kClockStart, kClockStart + seconds(300)), 300);
    EXPECT_EQ(WholeSeconds(kClockStart, kClockStart + std::chrono::milliseconds(300900)), 300);
    EXPECT_EQ(WholeSeconds(kClockStart, kClockStart), 0);
}

// A start whose steps all pass: the window stays out of sight, the settings are saved, the
// status is shown, the idle check begins and the update check starts once the sequence ends.
TEST_F(MainWindowModelTest, AGoodStartEndsHiddenWithTheStatusShownAndTheUpdateCheckStarted) {
    Make();
    EXPECT_EQ(Host_->calls, std::vector<std::string>{"start"});
    EXPECT_TRUE(View_->StartTimer);
    EXPECT_EQ(View_->StartInterval, 100ms);
    EXPECT_EQ(View_->Ports[TPortFrame::Http], "11741");
    EXPECT_EQ(View_->Ports[TPortFrame::Https], "11742");
    EXPECT_EQ(View_->Idle, "300");
    FinishStart();
    EXPECT_EQ(Host_->calls, (std::vector<std::string>{"start", "save 0", "updates", "ended"}));
    EXPECT_TRUE(View_->Hidden);
    EXPECT_FALSE(Model_->ErrorIconShown());
    EXPECT_FALSE(View_->Tabs);       // defaults: the settings page is out of reach
    EXPECT_FALSE(View_->TrayShown);  // until a page first connects
    EXPECT_TRUE(View_->TrayTimer);
    EXPECT_EQ(View_->Status, "Статус\r\nСервер запущен");
}

// Any failed step turns the icon into the error icon and reveals the settings page; a host that
// never comes up is given up after the tick limit with the error icon, the tabs staying hidden
// when no step had failed; the idle check then leaves the error icon alone.
TEST_F(MainWindowModelTest, AFailedStartStepShowsTheErrorIconAndTheSettingsPage) {
    const struct {
        const char* name;
        int failingStep;  // -1: none fails, the listeners just never come up
        bool tabsShown;
    } cases[] = {
        {"address", 0, true},   {"openssl", 1, true},        {"plugin", 2, true},
        {"listeners", 3, true}, {"neverRunning", -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make([&](TFakeHost& host) {
            if (c.failingStep >= 0) host.steps[c.failingStep] = false;
            host.listenersComeUp = c.failingStep != -1;
        });
        if (c.failingStep >= 0) {
            EXPECT_TRUE(Model_->ErrorIconShown());
            EXPECT_TRUE(View_->ErrorIcon);
            EXPECT_TRUE(View_->TrayShown);
        }
        EXPECT_EQ(View_->Tabs, c.tabsShown);
        if (!Host_->running) {
            // The counter starts at 1: the tenth further tick gives up.
            for (int tick = 1; tick < StartTickLimit; ++tick)
                Model_->Tick(TMainWindowModel::TTimer::Start);
            EXPECT_TRUE(View_->StartTimer);
            Model_->Tick(TMainWindowModel::TTimer::Start);
            EXPECT_FALSE(View_->StartTimer);
        }
        FinishStart();
        EXPECT_TRUE(Model_->ErrorIconShown());
        EXPECT_TRUE(View_->ErrorIcon);
        EXPECT_TRUE(View_->TrayShown);
        EXPECT_EQ(View_->Tabs, c.tabsShown);
        EXPECT_EQ(Host_->calls.back(), "ended");
        Model_->Tick(TMainWindowModel::TTimer::Tray);
        EXPECT_FALSE(View_->TrayTimer);
        EXPECT_TRUE(View_->TrayShown);
    }
}

// Hidden until the first connection, shown for the idle time after each one, hidden once the host
// has been idle longer; 0 always shows it; an emptied field means the stored idle time.
TEST_F(MainWindowModelTest, TheTrayIconHidesWhenNoPageHasConnectedForTheIdleTime) {
    const struct {
        const char* name;
        const char* idleText;
        double secondsAgo;  // since the last connection; < 0: none yet
        bool visible;
        bool timerOn;
        std::chrono::milliseconds interval;
    } cases[] = {
        {"noConnectionYet", "300", -1, false, true, 1000ms},
        {"justConnected", "300", 10, true, true, 300000ms},
        {"atTheLimit", "300", 300, true, true, 300000ms},
        {"idleLonger", "300", 301, false, true, 1000ms},
        {"zeroAlwaysShows", "0", 5000, true, false, 1000ms},
        {"zeroBeforeAnyConnection", "0", -1, true, true, 1000ms},
        {"emptiedFieldTakesTheSetting", "", 301, false, true, 1000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make();
        FinishStart();
        View_->Idle = c.idleText;
        Host_->lastConnect =
            c.secondsAgo < 0
                ? std::nullopt
                : std::optional(Now_ -
                                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(c.secondsAgo)));
        Model_->Tick(TMainWindowModel::TTimer::Tray);
        EXPECT_EQ(View_->TrayShown, c.visible);
        EXPECT_EQ(View_->TrayTimer, c.timerOn);
        EXPECT_EQ(View_->TrayInterval, c.interval);
    }
}

// The restart checks stop at the first failure with the system's message, put the stored port
// back into the edit and neither stop nor start the host; a good change restarts with a reminder.
TEST_F(MainWindowModelTest, RestartRefusesBadPortsWithTheirMessagesAndResetsTheEdit) {
    const struct {
        const char* name;
        const char* http;
        bool noDomains;
        std::vector<std::string> messages;
        const char* httpAfter;
        bool restarted;
    } cases[] = {
        {"belowRange",
         "80",
         false,
         {"Порт должен находиться в диапазоне [1024..65534]!"},
         "11741",
         false},
        {"aboveRange",
         "65535",
         false,
         {"Порт должен находиться в диапазоне [1024..65534]!"},
         "11741",
         false},
        {"empty", "", false, {"Порт должен находиться в диапазоне [1024..65534]!"}, "11741", false},
        {"busy", "12345", false, {"Порт 12345 занят!"}, "11741", false},
        {"noDomainToTell",
         "11750",
         true,
         {"Укажите домен для информирования о смене порта!"},
         "11750",
         false},
        {"defaultsWithoutDomains", "11741", true, {}, "11741", true},
        {"movedWithADomain", "11750", false, {RestartReminder}, "11750", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make();
        FinishStart();
        Host_->busy = {12345};
        Host_->calls.clear();
        View_->Ports[TPortFrame::Http] = c.http;
        if (c.noDomains) {
            Host_->settings.Server().SetDomains("");
            View_->Domains.clear();
        }
        Model_->Command(TMainCommand::Restart);
        EXPECT_EQ(View_->Messages, c.messages);
        EXPECT_EQ(View_->Ports[TPortFrame::Http], c.httpAfter);
        if (c.restarted) {
            EXPECT_EQ(Host_->calls, (std::vector<std::string>{"stop", "unload", "start"}));
            EXPECT_EQ(Host_->settings.Server_RPC().Port(), std::stoi(c.http));
            EXPECT_TRUE(View_->Hidden);
        } else {
            EXPECT_TRUE(Host_->calls.empty());
            EXPECT_EQ(Host_->settings.Server_RPC().Port(), 11741);
        }
    }
}

// A restart clears the error icon; Stop only stops, Start only starts (the developer's buttons).
TEST_F(MainWindowModelTest, StartAndStopRunHalfTheRestart) {
    WriteIni("[Server]\nDevMode=1\n");
    Make([](TFakeHost& host) { host.steps[2] = false; });
    ASSERT_TRUE(Host_->settings.DevMode());
    EXPECT_TRUE(View_->DevControls);
    EXPECT_FALSE(View_->StartEnabled);
    FinishStart();
    Host_->calls.clear();
    Model_->Command(TMainCommand::Stop);
    EXPECT_EQ(Host_->calls, (std::vector<std::string>{"stop", "unload"}));
    EXPECT_TRUE(View_->StartEnabled);
    EXPECT_FALSE(View_->StopEnabled);
    EXPECT_TRUE(Model_->ErrorIconShown());
    Host_->calls.clear();
    Host_->steps[2] = true;
    Model_->Command(TMainCommand::Start);
    EXPECT_EQ(Host_->calls, std::vector<std::string>{"start"});
    EXPECT_FALSE(Model_->ErrorIconShown());
    EXPECT_FALSE(View_->ErrorIcon);
}

TEST_F(MainWindowModelTest, DefaultsFillTheControlsWithoutChangingTheSettings) {
    WriteIni(
        "[Server]\nIdleTime=60\nDomains=my.bank.example\n[Server_HTTP]\nPort=12000\n"
        "[Server_HTTPS]\nPort=12001\n");
    Make();
    FinishStart();
    const std::string before = test::ReadFile(Ini_);
    EXPECT_TRUE(View_->Tabs);  // not at the defaults
    ASSERT_FALSE(View_->Domains.empty());
    EXPECT_EQ(View_->Domains.back(), "my.bank.example");
    Model_->Command(TMainCommand::Defaults);
    EXPECT_EQ(View_->Ports[TPortFrame::Http], "11741");
    EXPECT_EQ(View_->Ports[TPortFrame::Https], "11742");
    EXPECT_EQ(View_->Idle, "300");
    EXPECT_EQ(View_->Domains, TBaseDomainList(BuiltInDomainText).Items());
    EXPECT_EQ(Host_->settings.Server_RPC().Port(), 12000);
    EXPECT_EQ(Host_->settings.IdleTime(), 60);
    EXPECT_TRUE(Host_->settings.Server().DomainList().IsKnownHost("my.bank.example"));
    EXPECT_EQ(test::ReadFile(Ini_), before);
}

// Saving the domains stores the lines as typed (blank ones are none) and writes only the domains,
// also when a port and the idle time changed in memory meanwhile.
TEST_F(MainWindowModelTest, SavingTheDomainsWritesOnlyTheDomains) {
    WriteIni("[Server_HTTP]\nPort=12000\n");
    Make();
    FinishStart();
    Host_->settings.Server_RPC().SetPort(12999);
    Host_->settings.SetIdleTime(42);
    Host_->calls.clear();
    View_->Domains = {"one.example", "", "two.example:8443", "my \"bank\""};
    Model_->SaveDomains();
    EXPECT_EQ(Host_->settings.Server().Domains(),
              "one.example;two.example:8443;\"my \"\"bank\"\"\"");
    TSettingsParts domains;
    domains.Include(TSettingsPart::spDomains);
    EXPECT_EQ(Host_->calls, std::vector<std::string>{"save " + std::to_string(domains.Bits())});
    EXPECT_EQ(ReadIniString(Ini_, "Server_HTTP", "Port", ""), "12000");
    EXPECT_EQ(ReadIniString(Ini_, "Server", "IdleTime", "none"), "none");
    EXPECT_EQ(ReadIniString(Ini_, "Server", "Domains", ""), Host_->settings.Server().Domains());
    EXPECT_TRUE(Host_->settings.Server().DomainList().IsKnown("https://two.example"));
}

// A later start: "exit" (exactly) ends the program; anything else shows the icon and the window
// with the status of now.
TEST_F(MainWindowModelTest, ALaterStartEndsTheProgramOnExitAndShowsTheWindowOtherwise) {
    const struct {
        const char* name;
        std::vector<std::string> params;
        bool ends;
    } cases[] = {
        {"exit", {"exit"}, true},
        {"upperCase", {"EXIT"}, false},
        {"notFirst", {"other", "exit"}, false},
        {"none", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make();
        FinishStart();
        Host_->calls.clear();
        View_->Status.clear();
        Model_->OtherInstance(c.params);
        EXPECT_EQ(Host_->calls == std::vector<std::string>{"terminate"}, c.ends);
        EXPECT_EQ(View_->Hidden, c.ends);
        EXPECT_EQ(View_->TrayShown, !c.ends);
        EXPECT_EQ(View_->Status.empty(), c.ends);
    }
}

// "Выход" frees the tray icon before the program ends; nothing shows it again.
TEST_F(MainWindowModelTest, ExitFreesTheTrayIconAndEndsTheProgram) {
    Make();
    FinishStart();
    Host_->calls.clear();
    Model_->Command(TMainCommand::Exit);
    EXPECT_TRUE(View_->TrayFreed);
    EXPECT_EQ(Host_->calls, std::vector<std::string>{"terminate"});
    Model_->Tick(TMainWindowModel::TTimer::Tray);
    EXPECT_FALSE(View_->TrayShown);
}

TEST_F(MainWindowModelTest, TheLogsItemOpensWhatHoldsTheLog) {
    TempDir logs;
    const struct {
        const char* name;
        std::string logsFolder, logFile, opened;
        bool openWorks;
    } cases[] = {
        {"the program's Logs folder", logs.Path(), "/var/tmp/nelvo/host.log", logs.Path(), true},
        {"the log file's folder", "/nonexistent/Logs", "/var/tmp/nelvo/host.log", "/var/tmp/nelvo",
         true},
        {"no log kept", "/nonexistent/Logs", "", "", true},
        {"the file manager fails", logs.Path(), "", logs.Path(), false},
    };
    Make();
    FinishStart();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        View_->Opened.clear();
        View_->Boxes.clear();
        View_->OpenWorks = c.openWorks;
        Log_.Clear();
        Host_->logsFolder = c.logsFolder;
        Host_->logFile = c.logFile;
        Model_->Command(TMainCommand::Logs);
        if (!c.opened.empty()) {
            EXPECT_EQ(View_->Opened, std::vector<std::string>{c.opened});
            EXPECT_TRUE(View_->Boxes.empty());
        } else {
            EXPECT_TRUE(View_->Opened.empty());
            ASSERT_EQ(View_->Boxes.size(), 1u);
            EXPECT_EQ(View_->Boxes[0].rfind("Журнал не ведется!\n", 0), 0u) << View_->Boxes[0];
            EXPECT_NE(View_->Boxes[0].find("[Log]"), std::string::npos);
            EXPECT_NE(View_->Boxes[0].find(Ini_), std::string::npos);
        }
        EXPECT_EQ(Logged(Log_, "The logs folder could not be opened: " + c.opened), !c.openWorks);
    }
    EXPECT_TRUE(View_->Hidden) << "the box needs no window";
}

// The domain list asks through the model while it lives; its end unhooks the list and stops
// the host.
TEST_F(MainWindowModelTest, TheEndUnhooksTheDomainListAndStopsTheHost) {
    Make();
    FinishStart();
    TDomainListPlus& domains = Host_->settings.Server().DomainList();
    EXPECT_FALSE(domains.IsTrusted("https://first.example", ""));
    EXPECT_EQ(Asked_, 1);
    Host_->calls.clear();
    End();
    EXPECT_EQ(Host_->calls, (std::vector<std::string>{"stop", "unload"}));
    EXPECT_FALSE(View_->StartTimer);
    EXPECT_FALSE(View_->TrayTimer);
    EXPECT_FALSE(domains.IsTrusted("https://late.example", ""));
    EXPECT_EQ(Asked_, 1);
}

}  // namespace
}  // namespace nelvo
