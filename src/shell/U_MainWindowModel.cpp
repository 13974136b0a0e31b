#include "shell/U_MainWindowModel.h"

#include <charconv>

#include "log/U_LogFile.h"
#include "platform/Platform.h"
#include "settings/U_HostPorts.h"
#include "tools/QxSysTools.h"

namespace nelvo {

long long WholeSeconds(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to) {
    return std::chrono::floor<std::chrono::seconds>(to - from).count();
}

std::optional<int> TypedNumber(const std::string& text) {
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || at != end) return std::nullopt;
    return value;
}

TMainWindowModel::TMainWindowModel(IMainWindowHost& host, IMainWindowView& view,
                                   TMainWindowModelEnv env)
    : Host_(host), View_(view), Env_(std::move(env)) {
    if (!Env_.Now) Env_.Now = [] { return std::chrono::steady_clock::now(); };
    THostSettings* settings = &Host_.Settings();
    // The question outlives the window while a connection thread is inside it.
    Question_ = std::make_shared<TDomainQuestion>(
        Env_.AskDomain,
        [settings](const std::string& host) {
            return settings->Server().DomainList().IsKnownHost(host);
        },
        Env_.QuestionClock);
}

TMainWindowModel::~TMainWindowModel() {
    Question_->Close();
}

void TMainWindowModel::Begin() {
    ErrorIconShown_ = false;
    LinkSettings();
    LoadControls();
    ApplyDevMode();
    StartHost();
}

void TMainWindowModel::End() {
    UnlinkSettings();
    Question_->Close();
    View_.StopStartTimer();
    StartTimerActive_ = false;
    View_.StopTrayTimer();
    StopHost();
}

bool TMainWindowModel::DevMode() const {
    return Host_.Settings().DevMode();
}

TDaemonSettings& TMainWindowModel::Listener(TPortFrame frame) {
    THostSettings& settings = Host_.Settings();
    return frame == TPortFrame::Http ? settings.Server_RPC() : settings.Server_SSL();
}

// --- the start and stop sequences ---

void TMainWindowModel::StartHost() {
    Host_.RunStartSteps([this](bool ok) { ReportStartStep(ok); });
    if (DevMode()) View_.EnableStart(false);
    StartTicks_ = 1;
    StartTimerActive_ = true;
    View_.StartStartTimer(StartTickInterval);
}

void TMainWindowModel::StopHost() {
    Host_.Stop();
    Host_.UnloadPlugin();
    if (DevMode()) {
        View_.EnableStart(true);
        View_.EnableStop(false);
    }
    RefreshStatus();
}

void TMainWindowModel::ReportStartStep(bool ok) {
    if (ok || ErrorIconShown_) return;
    View_.ShowTabs(true);
    SetErrorIcon();
}

void TMainWindowModel::SetErrorIcon() {
    ErrorIconShown_ = true;
    View_.SetErrorIcon(true);
    View_.ShowTrayIcon(true);
}

void TMainWindowModel::ResetErrorIcon() {
    if (!ErrorIconShown_) return;
    ErrorIconShown_ = false;
    View_.SetErrorIcon(false);
}

void TMainWindowModel::Restart(TMainCommand command) {
    const bool stop = command == TMainCommand::Stop;
    const bool start = command == TMainCommand::Start;
    THostSettings& settings = Host_.Settings();
    if (!stop) {
        if (!ValidatePort(TPortFrame::Http) || !ValidatePort(TPortFrame::Https) ||
            !CheckPortDomains(TPortFrame::Http) || !CheckPortDomains(TPortFrame::Https))
            return;
        StoreControls();
        // Back at the defaults, the settings page goes out of sight again.
        ApplyDevMode();
        if (settings.Server_RPC().IsNotDefault() || settings.Server_SSL().IsNotDefault())
            View_.ShowMessage(RestartReminder, mtInformation);
    }
    if (!start) {
        if (!DevMode()) View_.HideWindow();
        StopHost();
    }
    if (!stop) {
        ResetErrorIcon();
        StartHost();
    }
}

// The checks before a restart; on failure a message, and a bad port is replaced in the edit by
// the current one.
bool TMainWindowModel::ValidatePort(TPortFrame frame) {
    const TPortCheck check =
        nelvo::ValidatePort(View_.PortText(frame), Listener(frame),
                            [this](std::int32_t port) { return Host_.IsPortFree(port); });
    if (check.Ok) return true;
    View_.ShowMessage(check.Message, mtWarning);
    View_.ShowPortText(frame, check.EditText);
    return false;
}

bool TMainWindowModel::CheckPortDomains(TPortFrame frame) {
    const TPortCheck check =
        nelvo::CheckPortDomains(View_.PortText(frame), Listener(frame), Host_.Settings().Server());
    if (!check.Ok) View_.ShowMessage(check.Message, mtWarning);
    return check.Ok;
}

void TMainWindowModel::TestPort(TPortFrame frame) {
    View_.ShowMessage(TestPortText(View_.PortText(frame), Listener(frame),
                                   [this](std::int32_t port) { return Host_.IsPortFree(port); }),
                      mtInformation);
}

// --- timers ---

void TMainWindowModel::Tick(TTimer timer) {
    if (timer == TTimer::Start)
        StartTick();
    else
        TrayTick();
}

void TMainWindowModel::StartTick() {
    if (Host_.IsRunning()) {
        View_.StopStartTimer();
        StartTimerActive_ = false;
        Host_.SaveSettings({});
        if (DevMode())
            View_.EnableStop(true);
        else
            View_.StartTrayTimer();
    } else if (++StartTicks_ > StartTickLimit) {
        View_.StopStartTimer();
        StartTimerActive_ = false;
        SetErrorIcon();
    }
    if (!StartTimerActive_) {
        View_.HideWindow();
        RefreshStatus();
        // End of the start sequence.
        Host_.StartUpdates();
        Host_.StartSequenceEnded();
    }
}

// The idle check: the icon shows while pages use the host and goes when they stop.
void TMainWindowModel::TrayTick() {
    View_.StopTrayTimer();
    if (ErrorIconShown_ || DevMode()) return;
    const int seconds = IdleSeconds();
    const auto lastConnect = Host_.LastConnect();
    if (seconds == 0) {
        View_.ShowTrayIcon(true);
    } else if (lastConnect) {
        if (WholeSeconds(*lastConnect, Env_.Now()) > seconds) {
            View_.SetTrayInterval(TrayTickInterval);
            View_.ShowTrayIcon(false);
        } else {
            View_.SetTrayInterval(std::chrono::seconds(seconds));
            View_.ShowTrayIcon(true);
        }
    }
    if (seconds > 0 || !lastConnect) View_.StartTrayTimer();
}

// The idle time as typed; an emptied field means the stored one (reading it must not fail).
int TMainWindowModel::IdleSeconds() const {
    return TypedNumber(View_.IdleText()).value_or(Host_.Settings().IdleTime());
}

// --- the window ---

void TMainWindowModel::ShowMainWindow() {
    // Some status lines arrive after the start sequence shows the status (the browsers' trust
    // in the local CA is looked up on a thread): what the user opens is the status of now.
    RefreshStatus();
    View_.ShowWindow();
}

void TMainWindowModel::RefreshStatus() {
    View_.ShowStatus(Host_.StatusText());
}

// --- settings ---

void TMainWindowModel::LinkSettings() {
    TDomainListPlus& domains = Host_.Settings().Server().DomainList();
    domains.SetOnConfirmDomain([question = Question_](const std::string& page,
                                                      const std::string& domain,
                                                      TDomainAnswer answer) {
        question->Request(page, domain, std::move(answer));
    });
    domains.SetOnNewDomain(Env_.NewDomain);
}

void TMainWindowModel::UnlinkSettings() {
    TDomainListPlus& domains = Host_.Settings().Server().DomainList();
    domains.SetOnConfirmDomain({});
    domains.SetOnNewDomain({});
}

namespace {

std::vector<std::string> DomainLinesOf(const std::string& text) {
    return TBaseDomainList(text).Items();
}

}  // namespace

void TMainWindowModel::LoadControls() {
    THostSettings& settings = Host_.Settings();
    View_.ShowPortText(TPortFrame::Http, std::to_string(settings.Server_RPC().Port()));
    View_.ShowPortText(TPortFrame::Https, std::to_string(settings.Server_SSL().Port()));
    View_.ShowDomainLines(DomainLinesOf(settings.Server().Domains()));
    View_.ShowIdleText(std::to_string(settings.IdleTime()));
}

void TMainWindowModel::StoreControls() {
    THostSettings& settings = Host_.Settings();
    // A port that is not a number is stored as 0.
    for (const TPortFrame frame : {TPortFrame::Http, TPortFrame::Https})
        Listener(frame).SetPort(TypedNumber(View_.PortText(frame)).value_or(0));
    StoreDomains();
    settings.SetIdleTime(IdleSeconds());
}

// Each line is one entry as typed (blank lines are none); the text form quotes what needs it.
void TMainWindowModel::StoreDomains() {
    TBaseDomainList list;
    for (const std::string& line : View_.DomainLines())
        if (!line.empty()) list.Add(line);
    Host_.Settings().Server().SetDomains(list.Text());
}

void TMainWindowModel::SaveDomains() {
    StoreDomains();
    Host_.SaveSettings({TSettingsPart::spDomains});
}

// The developer sees every control and the tray icon; anyone else sees the settings page only
// while the settings are not the defaults (or Ctrl+Alt+D revealed it).
void TMainWindowModel::ApplyDevMode() {
    const bool dev = DevMode();
    View_.ShowDevControls(dev);
    // Hiding the tabs first brings the status page to the front.
    View_.ShowTabs(dev);
    if (dev)
        View_.ShowTrayIcon(true);
    else
        View_.ShowTabs(Host_.Settings().IsNotDefault());
}

void TMainWindowModel::DomainAdded() {
    View_.ShowDomainLines(DomainLinesOf(Host_.Settings().Server().Domains()));
    Host_.SaveSettings({TSettingsPart::spDomains});
}

void TMainWindowModel::ConfirmDomain(const std::string& page, const std::string& domain,
                                     TDomainAnswer answer) {
    Question_->Request(page, domain, std::move(answer));
}

// --- the tray and a later start ---

void TMainWindowModel::OtherInstance(const std::vector<std::string>& params) {
    if (!params.empty() && params.front() == "exit") {
        Host_.Terminate();
        return;
    }
    if (!View_.TrayIconShown()) View_.ShowTrayIcon(true);
    if (View_.WindowHidden()) ShowMainWindow();
}

void TMainWindowModel::Command(TMainCommand command) {
    THostSettings& settings = Host_.Settings();
    switch (command) {
        case TMainCommand::Defaults:
            // The controls only: the running host keeps its settings (and trusts the domains it
            // trusts) until the user restarts with these values.
            View_.ShowPortText(TPortFrame::Http,
                               std::to_string(settings.Server_RPC().DefaultPort()));
            View_.ShowPortText(TPortFrame::Https,
                               std::to_string(settings.Server_SSL().DefaultPort()));
            View_.ShowDomainLines(DomainLinesOf(settings.Server().DefaultDomains()));
            View_.ShowIdleText(std::to_string(DefaultIdleTime));
            break;
        case TMainCommand::Exit:
            View_.FreeTrayIcon();
            Host_.Terminate();
            break;
        case TMainCommand::Show:
            ShowMainWindow();
            break;
        case TMainCommand::Hide:
            View_.HideWindow();
            break;
        case TMainCommand::Restart:
        case TMainCommand::Start:
        case TMainCommand::Stop:
            Restart(command);
            break;
        case TMainCommand::Logs:
            OpenLogs();
            break;
    }
}

// The program's Logs folder when there is one; an installed program's folder is read-only and
// has none, so then the folder of the log file in use; and when no log is kept, where to turn it
// on instead of a file manager complaining about a missing folder.
void TMainWindowModel::OpenLogs() {
    std::string folder = Host_.LogsFolder();
    if (!platform::DirectoryExists(folder)) {
        const std::string file = Host_.LogFileName();
        folder = file.empty() ? std::string() : ExtractFileDir(file);
    }
    if (folder.empty()) {
        View_.ShowBox(TBoxKind::Information, std::string(NoLogText) +
                                                 "\nЧтобы вести журнал, укажите имя файла в ключе "
                                                 "FileName раздела [Log] файла настроек:\n" +
                                                 Host_.Settings().IniFileName());
        return;
    }
    if (!View_.OpenFolder(folder))
        HostLoger->Log(nullptr, "The logs folder could not be opened: " + folder, llWarning);
}

}  // namespace nelvo
