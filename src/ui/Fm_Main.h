// The main window: a status page and a settings page, normally hidden, reached from the tray
// icon. What it does (the host's start, restart and stop sequences, the idle hiding of the tray
// icon, the domain question) is TMainWindowModel's; the window draws it and forwards its
// buttons, menu items and timers. Main thread only, except where said.
#pragma once

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/U_MainWindowHost.h"
#include "shell/U_MainWindowModel.h"
#include "ui/U_DomainBox.h"

class QSystemTrayIcon;
class QMenu;
class QTimer;
class QAction;
class QCloseEvent;

namespace Ui {
class FmMain;
}

namespace nelvo {

// What the window takes from its surroundings; each is the real one when left empty.
struct TMainWindowEnv {
    std::function<bool()> TrayAvailable;                         // the desktop has a system tray
    std::function<std::chrono::steady_clock::time_point()> Now;  // the idle check's clock
    std::function<bool(const QUrl&)> OpenUrl;                    // the desktop's default action
    std::function<std::chrono::steady_clock::time_point()> QuestionClock;  // refusal cooldown
    // How long a missing system tray is waited for before the user is told: started with the
    // session, the program often comes up before the panel that holds the tray.
    std::chrono::milliseconds TrayWait = std::chrono::seconds(30);
    std::chrono::milliseconds TrayPoll = std::chrono::seconds(1);
};

class TFmMain : public QWidget, private IMainWindowView {
    Q_OBJECT
public:
    // FormCreate: links the pages to the host's settings, starts the host and installs the
    // dialog hooks. host must outlive the window.
    explicit TFmMain(IMainWindowHost& host, TMainWindowEnv env = {});
    // FormDestroy: removes the dialog hooks, unlinks the settings, stops the host.
    ~TFmMain() override;

    // A later start of the program handed these over: "exit" ends the program, anything else
    // shows the tray icon and the window.
    void EOnOtherInstance(const std::vector<std::string>& params);
    // The tray menu opens / the tray icon is double-clicked.
    void EOnPopup();
    void EOnDblClick();
    // The timers' ticks (timer_Start, timer_Tray).
    void EOnTimer(QObject* sender);

    void ShowMainWindow();
    void HideMainWindow();
    bool IsWindowHidden() const;
    bool TabsShown() const;
    bool ErrorIconShown() const { return Model_->ErrorIconShown(); }
    // Null once "Выход" freed it.
    QSystemTrayIcon* TrayIcon() const { return TrayIcon_.get(); }
    QMenu* TrayMenu() const { return TrayMenu_.get(); }
    QTimer* StartTimer() const { return timer_Start; }
    QTimer* TrayTimer() const { return timer_Tray; }

    // The domain question (OnConfirmDomain): any thread; shows the question in the background
    // and returns at once, answer gets the user's answer (see TDomainQuestion).
    void ConfirmDomain(const std::string& page, const std::string& domain, TDomainAnswer answer);
    // The domain question on screen, if one is (tests).
    TDomainBox* DomainBox() const { return DomainBox_; }

public slots:
    // Every button and menu item of the window.
    void EOnClick();

protected:
    void closeEvent(QCloseEvent* event) override;  // FormCloseQuery
    void changeEvent(QEvent* event) override;      // FormWindowStateChange

private:
    // IMainWindowView
    void ShowWindow() override;
    void HideWindow() override { HideMainWindow(); }
    bool WindowHidden() const override { return IsWindowHidden(); }
    void ShowStatus(const std::string& text) override;
    void ShowTabs(bool shown) override;
    void ShowDevControls(bool dev) override;
    void EnableStart(bool enabled) override;
    void EnableStop(bool enabled) override;
    void SetErrorIcon(bool error) override;
    void ShowTrayIcon(bool shown) override;
    bool TrayIconShown() const override;
    void FreeTrayIcon() override;
    void StartStartTimer(std::chrono::milliseconds interval) override;
    void StopStartTimer() override;
    void StartTrayTimer() override;
    void StopTrayTimer() override;
    void SetTrayInterval(std::chrono::milliseconds interval) override;
    std::string PortText(TPortFrame frame) const override;
    void ShowPortText(TPortFrame frame, const std::string& text) override;
    std::vector<std::string> DomainLines() const override;
    void ShowDomainLines(const std::vector<std::string>& lines) override;
    std::string IdleText() const override;
    void ShowIdleText(const std::string& text) override;
    void ShowMessage(const std::string& text, TMsgDlgType kind) override;
    void ShowBox(TBoxKind kind, const std::string& text) override;
    bool OpenFolder(const std::string& folder) override;

    void BeforeThreadDialog();
    void ShowDomainBox(const std::string& text, const std::function<void(bool)>& done);
    void AfterThreadDialog();
    void TellNoTray();
    void WaitForTray();

    TMainWindowEnv Env_;
    std::unique_ptr<Ui::FmMain> Ui_;
    std::unique_ptr<QMenu> TrayMenu_;
    std::unique_ptr<QSystemTrayIcon> TrayIcon_;
    QAction* mnu_Show = nullptr;
    QAction* mnu_Logs = nullptr;
    QAction* sep_1 = nullptr;
    QAction* mnu_Exit = nullptr;
    QTimer* timer_Start = nullptr;
    QTimer* timer_Tray = nullptr;
    QPointer<TDomainBox> DomainBox_;  // the domain question on screen
    std::unique_ptr<TMainWindowModel> Model_;
};

}  // namespace nelvo
