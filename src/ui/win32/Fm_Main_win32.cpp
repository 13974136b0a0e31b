/*
 * Builds the main window's controls, lays them out in 96-dpi units and turns clicks, tray mouse
 * messages, timers and key presses into calls on TMainWindowModel, which answers through the
 * IMainWindowView methods here. The constructor's order matters: the window and its controls
 * first, then the model with two callbacks that reach the window only through the weak Self_, then
 * Ready_ so Layout may run, then Model_->Begin and the dialog hooks. The destructor undoes these
 * in reverse before the members go. TPageBrush caches a page control's painted face so that labels
 * on it can share that background; Layout and theme or colour changes drop the cache.
 */
#include "ui/win32/Fm_Main_win32.h"

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>

#include "log/U_LogFile.h"
#include "platform/win32/WinText.h"
#include "tools/QxSysTools.h"

namespace nelvo::ui {

namespace {

// The window as designed, in pixels at 96 dpi.
constexpr int FormWidth = 300;
// Layout keeps these fixed: the window is not sized or scaled here, and Scale and PageArea move
// between these units and device pixels.
constexpr int FormHeight = 400;
// The margin around each page's area and between a page and its controls.
constexpr int Gap = 4;
constexpr int ButtonHeight = 25;
// The idle edit takes at most this many digits, so at most 999 seconds can be typed.
constexpr int IdleDigits = 3;

// Command ids for the controls; 100 and up are single controls.
enum : int {
    IdHostTabs = 100,
    IdStatus,
    IdHide,
    IdDefaults,
    IdServerTabs,
    IdIdleLabel,
    IdIdle,
    IdRestart,
    IdStart,
    IdStop,
    // Each frame gets a block of ten ids and uses its base and the next one, so the blocks must
    // not overlap.
    IdDomains = 200,  // and IdDomains + 1, the save button
    IdHttp = 210,     // and + 1, the test button
    IdHttps = 220,    // and + 1, the test button
    // Tray menu items; TrackPopupMenu returns these to PopupTrayMenu, which passes them to
    // EOnClick.
    IdMenuShow = 300,
    IdMenuLogs,
    IdMenuExit,
};
// SetTimer ids on this window; EOnTimer tells the two timers apart by them.
enum : UINT_PTR { StartTimer = 1, TrayTimer = 2 };
// The tray icon's callback message, in the application's private range; Process hands its lParam,
// the mouse message, to EOnTray.
constexpr UINT TrayMessage = WM_APP + 10;

// The pages of the two page controls.
enum : int { StatusPage = 0, SettingsPage = 1 };
// Tab indexes, which must match the order InsertTab is called with in MakeControls.
enum : int { DomainsPage = 0, PortsPage = 1 };

// The tab control needs a writable wide string; text stays alive until SendMessageW returns, which
// is all the control needs.
void InsertTab(HWND tabs, int index, const std::string& caption) {
    std::wstring text = platform::win::Widen(caption);
    TCITEMW item{};
    item.mask = TCIF_TEXT;
    item.pszText = text.data();
    ::SendMessageW(tabs, TCM_INSERTITEMW, static_cast<WPARAM>(index),
                   reinterpret_cast<LPARAM>(&item));
}

// Returns -1 when no tab is selected, and ShowPages then treats the page as neither of its pages.
int CurrentTab(HWND tabs) {
    return static_cast<int>(::SendMessageW(tabs, TCM_GETCURSEL, 0, 0));
}

void Show(HWND control, bool shown) {
    ::ShowWindow(control, shown ? SW_SHOW : SW_HIDE);
}

}  // namespace

// --- TPageBrush ---

TPageBrush::~TPageBrush() {
    // Deletes the brush and the bitmap behind it.
    Reset();
}

// Dropping both handles makes the next For draw the face again, at the page control's current size
// and look.
void TPageBrush::Reset() {
    if (Brush_) ::DeleteObject(Brush_);
    if (Bitmap_) ::DeleteObject(Bitmap_);
    Brush_ = nullptr;
    Bitmap_ = nullptr;
}

// Draws the face only on the first call after a Reset; later calls just move the brush origin for
// the control being coloured.
HBRUSH TPageBrush::For(HWND pages, HWND control, HDC dc) {
    if (!Brush_) {
        // The bitmap is as large as the page control's client area; a zero-sized control still
        // gets a 1 by 1 bitmap.
        RECT face{};
        ::GetClientRect(pages, &face);
        HDC screen = ::GetDC(pages);
        HDC memory = ::CreateCompatibleDC(screen);
        Bitmap_ =
            ::CreateCompatibleBitmap(screen, std::max(1L, face.right), std::max(1L, face.bottom));
        // The bitmap is selected out again before the memory DC is deleted, so the brush is made
        // from a bitmap no DC holds.
        HGDIOBJ former = ::SelectObject(memory, Bitmap_);
        ::SendMessageW(pages, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(memory),
                       PRF_CLIENT | PRF_ERASEBKGND);
        ::SelectObject(memory, former);
        ::DeleteDC(memory);
        ::ReleaseDC(pages, screen);
        // The pattern brush repeats the bitmap, so every point on the face maps to its own pixel.
        Brush_ = ::CreatePatternBrush(Bitmap_);
    }
    // The pattern starts at the page control's corner, wherever the control is.
    POINT at{0, 0};
    ::MapWindowPoints(control, pages, &at, 1);
    ::SetBrushOrgEx(dc, -at.x, -at.y, nullptr);
    // Example: a label at (10, 40) inside the page control sets the origin to (-10, -40), so the
    // label's top-left pixel takes the bitmap's pixel (10, 40).
    return Brush_;
}

// Self_ holds this window's address so that callbacks queued for later can test, through a
// weak_ptr, whether the window still exists.
TFmMain::TFmMain(IMainWindowHost& host) : Self_(std::make_shared<TFmMain*>(this)) {
    // Only the close box: minimising and maximising a window that hides itself mean nothing.
    Create(ApplicationTitle, FormWidth, FormHeight, WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU,
           WS_EX_CONTROLPARENT | WS_EX_APPWINDOW);
    // The controls must exist before the tray icon and the model, which the model drives at once
    // through Begin.
    MakeControls();
    MakeTrayMenu();
    // The icon's mouse messages come back to this window as TrayMessage.
    TrayIcon_ = std::make_unique<TTrayIcon>(TWinWindow::Handle(), TrayMessage, ApplicationTitle);

    // The domain question's box is made on the main thread when that thread next runs its
    // queue, and only while the window exists. The thread that asked has gone on by then.
    std::weak_ptr<TFmMain*> self = Self_;
    // The model's two ways back into the window, both valid only while Self_ lives.
    TMainWindowModelEnv model;
    // done is called with false when the window is gone, forms are closing, or the call could not
    // be queued; otherwise the domain box gets it.
    model.AskDomain = [self](const std::string& text, TDomainQuestion::TDone done) {
        const bool queued = PostToMainThread([self, text, done] {
            const auto window = self.lock();
            if (!window || ThreadFormsClosing()) return done(false);
            (*window)->ShowDomainBox(text, done);
        });
        if (!queued) done(false);
    };
    // Runs DomainAdded on the main thread, and does nothing if the window is already gone.
    model.NewDomain = [self] {
        RunOnMainThread([&] {
            if (const auto window = self.lock()) (*window)->Model_->DomainAdded();
        });
    };
    // The model talks to the window only through IMainWindowView, which this class inherits
    // privately.
    IMainWindowView& view = *this;
    Model_ = std::make_unique<TMainWindowModel>(host, view, std::move(model));

    // --- FormCreate ---
    ::SendMessageW(pCtrl_Host, TCM_SETCURSEL, StatusPage, 0);
    ::SendMessageW(pCtrl_Servers, TCM_SETCURSEL, DomainsPage, 0);
    // Ready_ is set only now, because Layout returns at once until every control exists.
    Ready_ = true;
    Layout();
    Model_->Begin();
    // The hooks are installed last and removed first, so they never run on a half-built or
    // half-destroyed window.
    SetBeforeThreadDialog([this] { BeforeThreadDialog(); });
    SetAfterThreadDialog([this] { AfterThreadDialog(); });
}

// Order: hooks off, the model ended, Self_ dropped so queued callbacks find nothing, then the
// boxes, the tray icon and the menu.
TFmMain::~TFmMain() {
    // FormDestroy.
    SetBeforeThreadDialog({});
    SetAfterThreadDialog({});
    Model_->End();
    Self_.reset();
    // DomainBox_ points into Boxes_, so it is cleared before Boxes_ frees the box.
    DomainBox_ = nullptr;
    Boxes_.clear();
    TrayIcon_.reset();
    if (TrayMenu_) ::DestroyMenu(TrayMenu_);
}

// --- the controls ---

void TFmMain::MakeControls() {
    // The page controls lie under the pages' controls, which are the window's own children: the
    // window's keyboard navigation and notifications reach every control alike.
    pCtrl_Host = AddControl(WC_TABCONTROLW, "", WS_CLIPSIBLINGS | WS_TABSTOP, IdHostTabs);
    // Tab captions; their order sets StatusPage and SettingsPage.
    InsertTab(pCtrl_Host, StatusPage, "Статус");
    InsertTab(pCtrl_Host, SettingsPage, "Настройки");
    // The status lines wrap inside the page: long paths need no sideways scrolling.
    memo_Status = AddControl(WC_EDITW, "",
                             ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_TABSTOP,
                             IdStatus, WS_EX_CLIENTEDGE);
    // The status page's button, laid out by LayoutStatus.
    btn_Hide = AddControl(WC_BUTTONW, "Свернуть", BS_PUSHBUTTON | WS_TABSTOP, IdHide);

    // Everything from here to btn_Stop belongs to the settings page, which ShowPages shows or
    // hides as one.
    btn_Defaults =
        AddControl(WC_BUTTONW, "Выставить по умолчанию", BS_PUSHBUTTON | WS_TABSTOP, IdDefaults);
    pCtrl_Servers = AddControl(WC_TABCONTROLW, "", WS_CLIPSIBLINGS | WS_TABSTOP, IdServerTabs);
    InsertTab(pCtrl_Servers, DomainsPage, "Домены");
    InsertTab(pCtrl_Servers, PortsPage, "Порты");
    // The frames make their own controls through IFrameParent, so those are children of this
    // window and use the ids passed here.
    IFrameParent& parent = *this;
    Frm_Server = std::make_unique<TFrmCommonSettings>(parent, IdDomains);
    Frm_HTTP = std::make_unique<TFrmServerSettings>(parent, "HTTP", IdHttp);
    Frm_HTTPS = std::make_unique<TFrmServerSettings>(parent, "HTTPS", IdHttps);
    // The label is the only control on the host page's face that LabelColours gives the page's
    // brush.
    lbl_HideIcon = AddControl(WC_STATICW, "Прятать иконку при неактивности (сек.)",
                              SS_NOPREFIX | SS_LEFT, IdIdleLabel);
    // ES_NUMBER lets only digits be typed; the limit below caps the length at IdleDigits.
    edt_HideIcon =
        AddControl(WC_EDITW, "", ES_NUMBER | ES_AUTOHSCROLL | WS_TABSTOP, IdIdle, WS_EX_CLIENTEDGE);
    ::SendMessageW(edt_HideIcon, EM_SETLIMITTEXT, IdleDigits, 0);
    // Restart shares its row with Start and Stop; ShowPages shows one set or the other by Dev_.
    btn_Restart = AddControl(WC_BUTTONW, "Перезапустить", BS_PUSHBUTTON | WS_TABSTOP, IdRestart);
    btn_Start = AddControl(WC_BUTTONW, "Старт", BS_PUSHBUTTON | WS_TABSTOP, IdStart);
    btn_Stop = AddControl(WC_BUTTONW, "Стоп", BS_PUSHBUTTON | WS_TABSTOP, IdStop);
    // Hit-testing finds the topmost child: the page controls go to the bottom, the outer one
    // last of all.
    ::SetWindowPos(pCtrl_Servers, HWND_BOTTOM, 0, 0, 0, 0,
                   SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    ::SetWindowPos(pCtrl_Host, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);

    // One tooltip window serves every hint; AddHint does nothing if it could not be made.
    Hints_ = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP,
                               CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                               TWinWindow::Handle(), nullptr, ::GetModuleHandleW(nullptr), nullptr);
    // Only the two port test buttons get hints.
    AddHint(Frm_HTTP->TestButton(), "Проверить порт");
    AddHint(Frm_HTTPS->TestButton(), "Проверить порт");
}

// TTF_IDISHWND makes uId the control's handle, and TTF_SUBCLASS lets the tooltip watch that
// control's mouse messages itself.
void TFmMain::AddHint(HWND control, const std::string& text) {
    if (!Hints_) return;
    std::wstring hint = platform::win::Widen(text);
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = TWinWindow::Handle();
    tool.uId = reinterpret_cast<UINT_PTR>(control);
    tool.lpszText = hint.data();
    ::SendMessageW(Hints_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
}

// The menu is made once, lives with the window and is destroyed in the destructor.
void TFmMain::MakeTrayMenu() {
    TrayMenu_ = ::CreatePopupMenu();
    ::AppendMenuW(TrayMenu_, MF_STRING, IdMenuShow, platform::win::Widen("Открыть").c_str());
    ::AppendMenuW(TrayMenu_, MF_STRING, IdMenuLogs, platform::win::Widen("Журналы").c_str());
    ::AppendMenuW(TrayMenu_, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuW(TrayMenu_, MF_STRING, IdMenuExit, platform::win::Widen("Выход").c_str());
    ::SetMenuDefaultItem(TrayMenu_, IdMenuShow, FALSE);
}

// The IFrameParent methods below just pass the frames' requests to the window's own helpers, so
// frame controls are made, placed and read like the window's own.
HWND TFmMain::AddFrameControl(const wchar_t* windowClass, const std::string& text, DWORD style,
                              int id, DWORD exStyle) {
    return AddControl(windowClass, text, style, id, exStyle);
}

void TFmMain::PlaceFrameControl(HWND control, int x, int y, int width, int height) const {
    Place(control, x, y, width, height);
}

void TFmMain::SetControlText(HWND control, const std::string& text) const {
    SetText(control, text);
}

std::string TFmMain::ControlText(HWND control) const {
    return Text(control);
}

// --- layout ---

// The display area of a page control placed at place, in pixels at 96 dpi.
TArea TFmMain::PageArea(HWND tabs, const TArea& place) const {
    // The rectangle is scaled to device pixels because TCM_ADJUSTRECT works in the control's real
    // pixels.
    RECT area{Scale(place.X), Scale(place.Y), Scale(place.X + place.Width),
              Scale(place.Y + place.Height)};
    ::SendMessageW(tabs, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&area));
    // MulDiv rounds when scaling back; at 144 dpi a 6-pixel edge becomes 4 units.
    const auto unscale = [dpi = static_cast<int>(Dpi())](LONG v) {
        return ::MulDiv(static_cast<int>(v), 96, dpi);
    };
    // Example at 96 dpi: if the adjusted left edge is 4, left is 4 + 4 = 8; right and bottom lose
    // Gap as well.
    const int left = unscale(area.left) + Gap, top = unscale(area.top) + Gap;
    return {left, top, unscale(area.right) - Gap - left, unscale(area.bottom) - Gap - top};
}

// Called on creation and when the tabs appear or go; every call drops both cached faces, since
// sizes may have changed.
void TFmMain::Layout() {
    if (!Ready_) return;  // still being made
    HostFace_.Reset();
    ServersFace_.Reset();
    // The outer tab control always covers the whole window, even while ShowPages keeps it hidden.
    const TArea whole{0, 0, FormWidth, FormHeight};
    Place(pCtrl_Host, whole.X, whole.Y, whole.Width, whole.Height);
    // Without the tabs the status page has the whole window.
    const TArea page = TabsShown_ ? PageArea(pCtrl_Host, whole)
                                  : TArea{Gap, Gap, FormWidth - 2 * Gap, FormHeight - 2 * Gap};
    // Both pages share one area and lie on top of each other; ShowPages decides which is visible.
    LayoutStatus(page);
    LayoutSettings(page);
}

// Example with the tabs hidden, area {4, 4, 292, 392}: the memo is 363 high and the 90-wide Hide
// button sits at (206, 371).
void TFmMain::LayoutStatus(const TArea& area) {
    constexpr int HideWidth = 90;
    Place(memo_Status, area.X, area.Y, area.Width, area.Height - ButtonHeight - Gap);
    Place(btn_Hide, area.X + area.Width - HideWidth, area.Y + area.Height - ButtonHeight, HideWidth,
          ButtonHeight);
}

// Example with area {4, 4, 292, 392}: buttons at y 371, Start and Stop 143 wide with Stop at x
// 153, idle row at y 331 with a 238-wide label and the edit at y 337, and the server tabs at y 35,
// 290 high.
void TFmMain::LayoutSettings(const TArea& area) {
    constexpr int IdleRowHeight = 34, IdleWidth = 48, EditHeight = 22, Spacing = 6;
    Place(btn_Defaults, area.X, area.Y, area.Width, ButtonHeight);
    const int buttonsTop = area.Y + area.Height - ButtonHeight;
    Place(btn_Restart, area.X, buttonsTop, area.Width, ButtonHeight);
    const int half = (area.Width - Spacing) / 2;
    Place(btn_Start, area.X, buttonsTop, half, ButtonHeight);
    Place(btn_Stop, area.X + area.Width - half, buttonsTop, half, ButtonHeight);
    // The idle row sits one Spacing above the buttons.
    const int idleTop = buttonsTop - Spacing - IdleRowHeight;
    Place(lbl_HideIcon, area.X, idleTop, area.Width - IdleWidth - Spacing, IdleRowHeight);
    Place(edt_HideIcon, area.X + area.Width - IdleWidth, idleTop + (IdleRowHeight - EditHeight) / 2,
          IdleWidth, EditHeight);
    // The server tabs fill what is left between the defaults button and the idle row.
    const TArea servers{area.X, area.Y + ButtonHeight + Spacing, area.Width,
                        idleTop - Spacing - (area.Y + ButtonHeight + Spacing)};
    Place(pCtrl_Servers, servers.X, servers.Y, servers.Width, servers.Height);
    const TArea inner = PageArea(pCtrl_Servers, servers);
    Frm_Server->Layout(inner);
    // The two port frames lie one under the other on the ports page, each one row high.
    constexpr int PortRow = 34;
    Frm_HTTP->Layout({inner.X, inner.Y, inner.Width, PortRow});
    Frm_HTTPS->Layout({inner.X, inner.Y + PortRow, inner.Width, PortRow});
}

// Called on every tab change, on ShowTabs and on ShowDevControls; without the tabs the status page
// is shown whatever the tab control says.
void TFmMain::ShowPages() {
    const int page = TabsShown_ ? CurrentTab(pCtrl_Host) : StatusPage;
    const bool status = page == StatusPage, settings = page == SettingsPage;
    const int group = CurrentTab(pCtrl_Servers);
    Show(pCtrl_Host, TabsShown_);
    Show(memo_Status, status);
    Show(btn_Hide, status);
    for (HWND control : {btn_Defaults, pCtrl_Servers, lbl_HideIcon, edt_HideIcon})
        Show(control, settings);
    Show(btn_Restart, settings && !Dev_);
    Show(btn_Start, settings && Dev_);
    Show(btn_Stop, settings && Dev_);
    Frm_Server->Show(settings && group == DomainsPage);
    Frm_HTTP->Show(settings && group == PortsPage, Dev_);
    Frm_HTTPS->Show(settings && group == PortsPage, Dev_);
    // A hidden control keeps no focus.
    const HWND focus = ::GetFocus();
    // Focus left on a hidden control would make key presses go nowhere visible, so it moves to the
    // first control of the page now shown.
    if (focus && ::IsChild(TWinWindow::Handle(), focus) && !::IsWindowVisible(focus))
        ::SetFocus(status ? memo_Status : btn_Defaults);
}

// --- the window ---

void TFmMain::ShowMainWindow() {
    // The model decides what showing means; it calls back ShowWindow.
    Model_->ShowMainWindow();
}

// Centred, above the others, in the task bar while shown, and the active window.
void TFmMain::ShowWindow() {
    // Topmost and foreground bring the window up even when the program was not active, such as
    // after a tray click.
    Centre();
    ::SetWindowPos(TWinWindow::Handle(), HWND_TOPMOST, 0, 0, 0, 0,
                   SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    ::ShowWindow(TWinWindow::Handle(), SW_SHOWNORMAL);
    ::SetForegroundWindow(TWinWindow::Handle());
}

// Topmost is dropped before hiding so the next ShowWindow starts from a plain window.
void TFmMain::HideMainWindow() {
    ::SetWindowPos(TWinWindow::Handle(), HWND_NOTOPMOST, 0, 0, 0, 0,
                   SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    ::ShowWindow(TWinWindow::Handle(), SW_HIDE);
}

bool TFmMain::IsWindowHidden() const {
    return !::IsWindowVisible(TWinWindow::Handle());
}

// Showing the tabs keeps the page last selected; hiding them moves to the status page.
void TFmMain::ShowTabs(bool shown) {
    TabsShown_ = shown;
    // Without the tabs only the status page can be reached.
    if (!shown) ::SendMessageW(pCtrl_Host, TCM_SETCURSEL, StatusPage, 0);
    Layout();
    ShowPages();
}

void TFmMain::ShowDevControls(bool dev) {
    Dev_ = dev;
    ShowPages();
}

// Example: "a\nb" becomes "a\r\nb", while "a\r\nb" is kept as it is, so no line gets two carriage
// returns.
void TFmMain::ShowStatus(const std::string& text) {
    // One line break form for the edit, and one repaint for the whole text.
    std::string lines;
    lines.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) lines += '\r';
        lines += text[i];
    }
    ::SendMessageW(memo_Status, WM_SETREDRAW, FALSE, 0);
    SetText(memo_Status, lines);
    ::SendMessageW(memo_Status, WM_SETREDRAW, TRUE, 0);
    ::InvalidateRect(memo_Status, nullptr, TRUE);
}

void TFmMain::EnableStart(bool enabled) {
    ::EnableWindow(btn_Start, enabled);
}

void TFmMain::EnableStop(bool enabled) {
    ::EnableWindow(btn_Stop, enabled);
}

// --- the tray icon ---

void TFmMain::SetErrorIcon(bool error) {
    // The tray icon may already be freed by FreeTrayIcon, so each call checks it first.
    if (TrayIcon_) TrayIcon_->SetError(error);
}

void TFmMain::ShowTrayIcon(bool shown) {
    if (TrayIcon_) TrayIcon_->Show(shown);
}

bool TFmMain::TrayIconShown() const {
    return TrayIcon_ && TrayIcon_->Shown();
}

void TFmMain::FreeTrayIcon() {
    TrayIcon_.reset();
}

// Called each time the menu opens: Show is only offered while the window is hidden.
void TFmMain::EOnPopup() {
    ShowItemEnabled_ = IsWindowHidden();
    ::EnableMenuItem(TrayMenu_, IdMenuShow,
                     MF_BYCOMMAND | (ShowItemEnabled_ ? MF_ENABLED : MF_GRAYED));
}

// Goes by the menu as it was last opened, as a click on its item would.
void TFmMain::EOnDblClick() {
    // The double-click does what the menu's Show item would have done when the menu last opened,
    // and does nothing while that item was greyed.
    if (ShowItemEnabled_) EOnClick(IdMenuShow);
}

// The menu closes when the user clicks elsewhere only when our window is the foreground one
// while it is open, and a message after it lets the next click through.
void TFmMain::PopupTrayMenu() {
    // The Show item's state is refreshed before the menu appears.
    EOnPopup();
    POINT at{};
    ::GetCursorPos(&at);
    ::SetForegroundWindow(TWinWindow::Handle());
    // TPM_RETURNCMD returns the chosen id, or 0 when the menu closes without a choice;
    // TPM_NONOTIFY sends no WM_COMMAND, so each choice is handled only once, below.
    const int item =
        static_cast<int>(::TrackPopupMenu(TrayMenu_, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY,
                                          at.x, at.y, 0, TWinWindow::Handle(), nullptr));
    ::PostMessageW(TWinWindow::Handle(), WM_NULL, 0, 0);
    if (item) EOnClick(item);
}

// Right click or the keyboard's menu key opens the menu, and a double left click acts as Show;
// other mouse messages are ignored.
void TFmMain::EOnTray(UINT mouseMessage) {
    switch (mouseMessage) {
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
            PopupTrayMenu();
            break;
        case WM_LBUTTONDBLCLK:
            EOnDblClick();
            break;
        default:
            break;
    }
}

// --- timers ---

void TFmMain::StartStartTimer(std::chrono::milliseconds interval) {
    ::SetTimer(TWinWindow::Handle(), StartTimer, static_cast<UINT>(interval.count()), nullptr);
}

// Each timer's id is fixed, so starting one again replaces its running interval.
void TFmMain::StopStartTimer() {
    ::KillTimer(TWinWindow::Handle(), StartTimer);
}

// SetTimer with an id already in use resets that timer, which SetTrayInterval relies on.
void TFmMain::StartTrayTimer() {
    TrayTimerActive_ = true;
    ::SetTimer(TWinWindow::Handle(), TrayTimer, static_cast<UINT>(TrayInterval_.count()), nullptr);
}

// TrayTimerActive_ tracks whether the timer runs, because Windows offers no way to ask.
void TFmMain::StopTrayTimer() {
    TrayTimerActive_ = false;
    ::KillTimer(TWinWindow::Handle(), TrayTimer);
}

// A running timer starts its new interval now, as a restarted one would.
void TFmMain::SetTrayInterval(std::chrono::milliseconds interval) {
    // A stopped timer only stores the interval for its next start.
    TrayInterval_ = interval;
    if (TrayTimerActive_) StartTrayTimer();
}

// Ids other than these two are ignored.
void TFmMain::EOnTimer(UINT_PTR timer) {
    if (timer == StartTimer)
        Model_->Tick(TMainWindowModel::TTimer::Start);
    else if (timer == TrayTimer)
        Model_->Tick(TMainWindowModel::TTimer::Tray);
}

// --- the settings page's controls ---

std::string TFmMain::PortText(TPortFrame frame) const {
    // The model names a frame; the window maps it to one of its two port frames.
    return (frame == TPortFrame::Http ? Frm_HTTP : Frm_HTTPS)->PortText();
}

void TFmMain::ShowPortText(TPortFrame frame, const std::string& text) {
    (frame == TPortFrame::Http ? Frm_HTTP : Frm_HTTPS)->ShowPortText(text);
}

// The domain lines are read from and written to the common settings frame.
std::vector<std::string> TFmMain::DomainLines() const {
    return Frm_Server->Lines();
}

void TFmMain::ShowDomainLines(const std::vector<std::string>& lines) {
    Frm_Server->ShowLines(lines);
}

// The idle time goes to the model as text; the model reads it.
std::string TFmMain::IdleText() const {
    return Text(edt_HideIcon);
}

void TFmMain::ShowIdleText(const std::string& text) {
    SetText(edt_HideIcon, text);
}

// --- messages, boxes, the logs folder ---

void TFmMain::ShowMessage(const std::string& text, TMsgDlgType kind) {
    // Forwards to the program-wide message function of the same name.
    nelvo::ShowMessage(text, kind);
}

// Boxes are only freed here and with the window, so a closed box stays in memory until the next
// box comes.
void TFmMain::FreeClosedBoxes() {
    std::erase_if(Boxes_, [](const std::unique_ptr<TBoxWindow>& box) { return box->Closed(); });
}

// Each notice gets its own window; several can be open at once.
void TFmMain::ShowBox(TBoxKind kind, const std::string& text) {
    FreeClosedBoxes();
    Boxes_.push_back(
        std::make_unique<TNoticeBox>(ApplicationTitle, text, kind == TBoxKind::Warning));
    Boxes_.back()->Show();
}

// ShellExecuteW reports success with a value above 32 and an error code at or below it.
bool TFmMain::OpenFolder(const std::string& folder) {
    const auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(TWinWindow::Handle(), L"open", platform::win::Widen(folder).c_str(),
                        nullptr, nullptr, SW_SHOWNORMAL));
    return result > 32;
}

// --- the domain question ---

TDomainBox* TFmMain::DomainBox() const {
    // A closed box is reported as none, even before FreeClosedBoxes has freed it.
    return DomainBox_ && !DomainBox_->Closed() ? DomainBox_ : nullptr;
}

// DomainBox_ is cleared before FreeClosedBoxes frees a closed box, so it never points at freed
// memory.
void TFmMain::ShowDomainBox(const std::string& text, const std::function<void(bool)>& done) {
    if (DomainBox_ && DomainBox_->Closed()) DomainBox_ = nullptr;
    FreeClosedBoxes();
    // An earlier box that is still open stays in Boxes_, but DomainBox_ names only the newest.
    auto box = std::make_unique<TDomainBox>(text, done);
    DomainBox_ = box.get();
    Boxes_.push_back(std::move(box));
    DomainBox_->Show();
}

// --- the dialog hooks (main thread, around every cross-thread message box) ---

// A box asked for from another thread comes to the front of the window that is active.
void TFmMain::BeforeThreadDialog() {
    // Runs before each box asked for from another thread.
    if (HWND active = ::GetActiveWindow()) ::BringWindowToTop(active);
}

// Nothing needs undoing after such a box, but the hook is still installed so both hooks are always
// set together.
void TFmMain::AfterThreadDialog() {}

// --- the tray and a later start ---

void TFmMain::EOnOtherInstance(const std::vector<std::string>& params) {
    // The model reads the arguments of the other start.
    Model_->OtherInstance(params);
}

// The frames' own buttons are checked first, since their ids come from the frames; any other id
// not in the table below does nothing.
void TFmMain::EOnClick(int id) {
    if (Frm_HTTP->IsTestButton(id)) return Model_->TestPort(TPortFrame::Http);
    if (Frm_HTTPS->IsTestButton(id)) return Model_->TestPort(TPortFrame::Https);
    if (Frm_Server->IsSaveButton(id)) return Model_->SaveDomains();
    // Buttons and tray menu items map to the model's commands the same way.
    const std::pair<int, TMainCommand> commands[] = {
        {IdDefaults, TMainCommand::Defaults}, {IdMenuExit, TMainCommand::Exit},
        {IdMenuShow, TMainCommand::Show},     {IdHide, TMainCommand::Hide},
        {IdRestart, TMainCommand::Restart},   {IdStart, TMainCommand::Start},
        {IdStop, TMainCommand::Stop},         {IdMenuLogs, TMainCommand::Logs},
    };
    for (const auto& [source, command] : commands)
        if (id == source) return Model_->Command(command);
}

// --- keys and messages ---

// Ctrl+Alt+D reveals the settings page wherever the focus is in the window.
bool TFmMain::PreTranslate(MSG& message) {
    // GetKeyState's high bit, read as a negative value, means the key is held down; Alt makes the
    // press come as WM_SYSKEYDOWN.
    if ((message.message == WM_KEYDOWN || message.message == WM_SYSKEYDOWN) &&
        message.wParam == 'D' && ::GetKeyState(VK_CONTROL) < 0 && ::GetKeyState(VK_MENU) < 0) {
        // The key is used up even when the tabs are already shown.
        if (!TabsShown_) ShowTabs(true);
        return true;
    }
    return false;
}

// The status page reads as a document; the labels show the face of the page they lie on.
LRESULT TFmMain::LabelColours(HWND label, HDC dc) {
    // A read-only edit asks for its colours through WM_CTLCOLORSTATIC, so the status memo gets the
    // window colour here.
    if (label == memo_Status) {
        ::SetBkColor(dc, ::GetSysColor(COLOR_WINDOW));
        return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_WINDOW));
    }
    ::SetBkMode(dc, TRANSPARENT);
    // The idle label lies on the host page's face only while the tabs are shown; without them the
    // plain button face is right.
    if (label == lbl_HideIcon && TabsShown_)
        return reinterpret_cast<LRESULT>(HostFace_.For(pCtrl_Host, label, dc));
    // Port labels lie on the server tab control's face.
    if (Frm_HTTP->IsLabel(label) || Frm_HTTPS->IsLabel(label))
        return reinterpret_cast<LRESULT>(ServersFace_.For(pCtrl_Servers, label, dc));
    return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_BTNFACE));
}

// Nothing the model raises may unwind through the system's window procedure.
LRESULT TFmMain::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    // Every message goes through Process; a std::exception is logged and the message answered with
    // 0.
    try {
        return Process(message, wParam, lParam);
    } catch (const std::exception& e) {
        HostLoger->LogException(nullptr, "TFmMain", e);
    }
    return 0;
}

// Messages handled here return at once; the others go on to TWinWindow's handling.
LRESULT TFmMain::Process(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COMMAND:
            // lParam is nonzero only for a control's notice; menu choices come through
            // PopupTrayMenu's return value instead.
            if (HIWORD(wParam) == BN_CLICKED && lParam != 0) {
                EOnClick(LOWORD(wParam));
                return 0;
            }
            // IDOK and IDCANCEL that are not a button's click are swallowed here and not passed
            // on.
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) return 0;
            break;
        case WM_NOTIFY: {
            const auto* header = reinterpret_cast<const NMHDR*>(lParam);
            // Either tab control changing its page makes ShowPages redo the visible set.
            if (header->code == TCN_SELCHANGE) {
                ShowPages();
                return 0;
            }
            break;
        }
        case WM_TIMER:
            EOnTimer(wParam);
            return 0;
        // The window is never destroyed from its close box; only the model's Exit command ends the
        // program.
        case WM_CLOSE:
            // FormCloseQuery: the close box only hides the window.
            HideMainWindow();
            return 0;
        // The window is restored before hiding so that it comes back in normal state next time.
        case WM_SIZE:
            // FormWindowStateChange: a minimised window is hidden instead.
            if (wParam == SIZE_MINIMIZED) {
                ::ShowWindow(TWinWindow::Handle(), SW_RESTORE);
                HideMainWindow();
            }
            break;
        case WM_CTLCOLORSTATIC:
            return LabelColours(reinterpret_cast<HWND>(lParam), reinterpret_cast<HDC>(wParam));
        // The cached faces belong to the old theme or colours, so they are dropped and redrawn on
        // the next use.
        case WM_THEMECHANGED:
        case WM_SYSCOLORCHANGE:
            HostFace_.Reset();
            ServersFace_.Reset();
            break;
        // lParam holds the mouse message that happened on the tray icon.
        case TrayMessage:
            EOnTray(static_cast<UINT>(lParam));
            return 0;
        default:
            // The message number is only known at run time, so it cannot be a case label and is
            // checked here.
            if (message == TTrayIcon::TaskbarCreatedMessage() && TrayIcon_) {
                TrayIcon_->Restore();
                return 0;
            }
            break;
    }
    return TWinWindow::OnMessage(message, wParam, lParam);
}

}  // namespace nelvo::ui
