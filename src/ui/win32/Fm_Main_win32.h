// The main window drawn with the Windows API: a status page and a settings page, normally
// hidden, reached from the tray icon. What it does (the host's start, restart and stop
// sequences, the idle hiding of the tray icon, the domain question) is TMainWindowModel's; the
// window draws it and forwards its buttons, menu items and timers. Main thread only, except
// where said.
#pragma once

#include <windows.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "shell/U_MainWindowHost.h"
#include "shell/U_MainWindowModel.h"
#include "ui/win32/Fr_CommonSettings_win32.h"
#include "ui/win32/Fr_ServerSettings_win32.h"
#include "ui/win32/U_BoxWindow_win32.h"
#include "ui/win32/U_DomainBox_win32.h"
#include "ui/win32/U_TrayIcon_win32.h"
#include "ui/win32/WinFrame.h"
#include "ui/win32/WinWindow.h"

namespace nelvo::ui {

// A page control's face as a brush: drawn once into a bitmap, then used behind the labels that lie
// on it, so that they show the page's own background (a theme's face is not the window's colour).
class TPageBrush {
public:
    TPageBrush() = default;
    ~TPageBrush();
    TPageBrush(const TPageBrush&) = delete;
    TPageBrush& operator=(const TPageBrush&) = delete;
    // The brush for a control on the page control's face; dc's brush origin is set for it.
    HBRUSH For(HWND pages, HWND control, HDC dc);
    void Reset();

private:
    HBITMAP Bitmap_ = nullptr;
    HBRUSH Brush_ = nullptr;
};

class TFmMain : public TWinWindow, private IMainWindowView, private IFrameParent {
public:
    // FormCreate: links the pages to the host's settings, starts the host and installs the
    // dialog hooks. host must outlive the window.
    explicit TFmMain(IMainWindowHost& host);
    // FormDestroy: removes the dialog hooks, unlinks the settings, stops the host.
    ~TFmMain() override;

    // A later start of the program handed these over: "exit" ends the program, anything else
    // shows the tray icon and the window.
    void EOnOtherInstance(const std::vector<std::string>& params);
    // The tray menu opens / the tray icon is double-clicked.
    void EOnPopup();
    void EOnDblClick();

    void ShowMainWindow();
    void HideMainWindow();
    bool IsWindowHidden() const;
    bool TabsShown() const { return TabsShown_; }
    bool ErrorIconShown() const { return Model_->ErrorIconShown(); }
    // The domain question on screen, if one is.
    TDomainBox* DomainBox() const;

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

    // IFrameParent
    HWND AddFrameControl(const wchar_t* windowClass, const std::string& text, DWORD style, int id,
                         DWORD exStyle) override;
    void PlaceFrameControl(HWND control, int x, int y, int width, int height) const override;
    void SetControlText(HWND control, const std::string& text) const override;
    std::string ControlText(HWND control) const override;

    // TWinWindow
    bool PreTranslate(MSG& message) override;
    void Layout() override;
    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    LRESULT Process(UINT message, WPARAM wParam, LPARAM lParam);

    void MakeControls();
    LRESULT LabelColours(HWND label, HDC dc);
    void MakeTrayMenu();
    void AddHint(HWND control, const std::string& text);
    // The part of the window a page shows in (the whole client area without the tabs).
    TArea PageArea(HWND tabs, const TArea& place) const;
    void LayoutStatus(const TArea& area);
    void LayoutSettings(const TArea& area);
    // Shows the controls of the pages on screen, hides the others.
    void ShowPages();
    void EOnClick(int id);
    void EOnTimer(UINT_PTR timer);
    void EOnTray(UINT mouseMessage);
    void PopupTrayMenu();
    void BeforeThreadDialog();
    void AfterThreadDialog();
    void ShowDomainBox(const std::string& text, const std::function<void(bool)>& done);
    // Boxes that closed are freed when the next one comes and with the window.
    void FreeClosedBoxes();

    std::shared_ptr<TFmMain*> Self_;  // what calls queued for later find, empty once it is gone
    std::unique_ptr<TTrayIcon> TrayIcon_;
    TPageBrush HostFace_;
    TPageBrush ServersFace_;
    HMENU TrayMenu_ = nullptr;
    bool ShowItemEnabled_ = true;  // mnu_Show as the menu last found it
    std::chrono::milliseconds TrayInterval_ = TrayTickInterval;
    bool TrayTimerActive_ = false;
    bool TabsShown_ = true;
    bool Dev_ = false;
    bool Ready_ = false;  // the controls are made

    HWND pCtrl_Host = nullptr;
    HWND memo_Status = nullptr;
    HWND btn_Hide = nullptr;
    HWND btn_Defaults = nullptr;
    HWND pCtrl_Servers = nullptr;
    HWND lbl_HideIcon = nullptr;
    HWND edt_HideIcon = nullptr;
    HWND btn_Restart = nullptr;
    HWND btn_Start = nullptr;
    HWND btn_Stop = nullptr;
    HWND Hints_ = nullptr;
    std::unique_ptr<TFrmCommonSettings> Frm_Server;
    std::unique_ptr<TFrmServerSettings> Frm_HTTP;
    std::unique_ptr<TFrmServerSettings> Frm_HTTPS;
    std::vector<std::unique_ptr<TBoxWindow>> Boxes_;
    TDomainBox* DomainBox_ = nullptr;  // in Boxes_ while open
    std::unique_ptr<TMainWindowModel> Model_;
};

}  // namespace nelvo::ui
