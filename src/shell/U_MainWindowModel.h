// What the main window does, whatever toolkit draws it: the host's start, restart and stop
// sequences, the checks of the settings page before a restart, hiding the tray icon while no page
// uses the host, the domain question (TDomainQuestion), the later start of the program and the
// tray menu's items. The window forwards its buttons, menu items and timer ticks here and does
// what IMainWindowView asks. Main thread only, except where said.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "questions/U_DomainQuestion.h"
#include "questions/U_UserQuestions.h"
#include "shell/U_MainWindowHost.h"

namespace nelvo {

// The start timer ticks this often while the host comes up, and gives up after StartTickLimit
// ticks without a running host.
inline constexpr std::chrono::milliseconds StartTickInterval{100};
inline constexpr int StartTickLimit = 10;
// The idle check's tick while no page uses the host.
inline constexpr std::chrono::milliseconds TrayTickInterval{1000};

inline constexpr char NoLogText[] = "Журнал не ведется!";
inline constexpr char RestartReminder[] = "Не забудьте перезапустить браузер при смене порта!";
inline constexpr char NoTrayText[] =
    "Область уведомлений рабочего стола недоступна, поэтому значок хост-приложения не будет "
    "показан.\nХост-приложение продолжает работать. Чтобы открыть его окно, запустите "
    "программу ещё раз.";

// The two listeners' frames of the settings page.
enum class TPortFrame { Http, Https };
// The window's buttons and the tray menu's items.
enum class TMainCommand { Defaults, Hide, Restart, Start, Stop, Show, Logs, Exit };
// A box that blocks nothing.
enum class TBoxKind { Information, Warning };

// What the model asks of the window.
class IMainWindowView {
public:
    virtual ~IMainWindowView() = default;

    // The window: shown centred and above the others, or out of sight.
    virtual void ShowWindow() = 0;
    virtual void HideWindow() = 0;
    virtual bool WindowHidden() const = 0;
    // The status page's text ("\r\n" line breaks).
    virtual void ShowStatus(const std::string& text) = 0;
    // The page tabs; without them only the status page can be reached.
    virtual void ShowTabs(bool shown) = 0;
    // The developer's controls (the port test buttons, Start and Stop) instead of Restart.
    virtual void ShowDevControls(bool dev) = 0;
    virtual void EnableStart(bool enabled) = 0;
    virtual void EnableStop(bool enabled) = 0;

    // The tray icon (nothing once the exit freed it): the error icon or the program's.
    virtual void SetErrorIcon(bool error) = 0;
    virtual void ShowTrayIcon(bool shown) = 0;
    virtual bool TrayIconShown() const = 0;
    virtual void FreeTrayIcon() = 0;

    // The start timer (Tick(StartTimer)) and the idle check's (Tick(TrayTimer)).
    virtual void StartStartTimer(std::chrono::milliseconds interval) = 0;
    virtual void StopStartTimer() = 0;
    virtual void StartTrayTimer() = 0;
    virtual void StopTrayTimer() = 0;
    virtual void SetTrayInterval(std::chrono::milliseconds interval) = 0;

    // The settings page's controls as typed.
    virtual std::string PortText(TPortFrame frame) const = 0;
    virtual void ShowPortText(TPortFrame frame, const std::string& text) = 0;
    // The domains' lines as typed, each without the white space around it.
    virtual std::vector<std::string> DomainLines() const = 0;
    virtual void ShowDomainLines(const std::vector<std::string>& lines) = 0;
    virtual std::string IdleText() const = 0;
    virtual void ShowIdleText(const std::string& text) = 0;

    // A message the user closes before the window goes on; a box that blocks nothing.
    virtual void ShowMessage(const std::string& text, TMsgDlgType kind) = 0;
    virtual void ShowBox(TBoxKind kind, const std::string& text) = 0;
    // The desktop's file manager on a folder; false when it could not be opened.
    virtual bool OpenFolder(const std::string& folder) = 0;
};

struct TMainWindowModelEnv {
    std::function<std::chrono::steady_clock::time_point()> Now;  // the idle check's clock
    TDomainQuestion::TClock QuestionClock;                       // refusal cooldown
    // Shows the domain question on the window's thread (any thread; returns at once).
    TDomainQuestion::TAsk AskDomain;
    // The domain list gained a domain (any thread): the view calls DomainAdded on its thread.
    std::function<void()> NewDomain;
};

class TMainWindowModel {
public:
    enum class TTimer { Start, Tray };

    // host and view must outlive the model.
    TMainWindowModel(IMainWindowHost& host, IMainWindowView& view, TMainWindowModelEnv env);
    ~TMainWindowModel();
    TMainWindowModel(const TMainWindowModel&) = delete;
    TMainWindowModel& operator=(const TMainWindowModel&) = delete;

    // The window is made (its tray icon too, hidden): links the settings page to the host's
    // settings and starts the host.
    void Begin();
    // The window goes: unlinks the settings, closes the domain question, stops the host.
    void End();

    void Command(TMainCommand command);
    void Tick(TTimer timer);
    // A later start of the program handed these over: "exit" ends the program, anything else
    // shows the tray icon and the window.
    void OtherInstance(const std::vector<std::string>& params);
    // The port test button of a frame.
    void TestPort(TPortFrame frame);
    // The domains' save button: only the domains are written; the listeners keep running.
    void SaveDomains();
    // The domain list gained a domain (main thread).
    void DomainAdded();
    // The domain question: any thread (see TDomainQuestion).
    void ConfirmDomain(const std::string& page, const std::string& domain, TDomainAnswer answer);

    void ShowMainWindow();
    bool ErrorIconShown() const { return ErrorIconShown_; }
    bool StartTimerActive() const { return StartTimerActive_; }

private:
    void StartHost();
    void StopHost();
    void ReportStartStep(bool ok);
    void SetErrorIcon();
    void ResetErrorIcon();
    void RefreshStatus();
    void LinkSettings();
    void UnlinkSettings();
    void LoadControls();
    void StoreControls();
    void StoreDomains();
    void ApplyDevMode();
    void Restart(TMainCommand command);
    bool ValidatePort(TPortFrame frame);
    bool CheckPortDomains(TPortFrame frame);
    void StartTick();
    void TrayTick();
    void OpenLogs();
    bool DevMode() const;
    int IdleSeconds() const;
    TDaemonSettings& Listener(TPortFrame frame);

    IMainWindowHost& Host_;
    IMainWindowView& View_;
    TMainWindowModelEnv Env_;
    std::shared_ptr<TDomainQuestion> Question_;  // shared with the domain list's handler
    bool ErrorIconShown_ = false;
    bool StartTimerActive_ = false;
    int StartTicks_ = 0;
};

// Whole seconds between two readings of the steady clock, rounded down.
long long WholeSeconds(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to);
// A number typed into a digits-only edit; nothing when empty or too large.
std::optional<int> TypedNumber(const std::string& text);

}  // namespace nelvo
