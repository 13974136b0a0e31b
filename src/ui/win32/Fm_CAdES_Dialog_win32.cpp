/*
 * Shows the signing confirmation as a plain Win32 window. At the top is a band in the highlight
 * colour with the title, the page and the question icon. Below it is an optional group of
 * certificate rows, and at the bottom a countdown line beside the Yes and No buttons. Prepare
 * fills in the texts and hides the group when there is no certificate. Layout places the controls,
 * and FitTitle shrinks the title font until the text fits. Messages, key translation and showing
 * or hiding go first to the question guard, whose callbacks close the form with mrYes or mrNo and
 * write the countdown.
 */
#include "ui/win32/Fm_CAdES_Dialog_win32.h"

#include <commctrl.h>

#include <algorithm>

#include "platform/win32/WinText.h"
#include "tools/QxSysTools.h"

namespace nelvo::ui {

namespace {

using platform::win::Widen;

// The form as designed, in pixels at 96 dpi.
constexpr int BandHeight = 113;
constexpr int Margin = 8;
constexpr int IconBox = 64;
constexpr int RowHeight = 25;
constexpr int ButtonWidth = 95;
constexpr int RowTitleWidth = 120;
constexpr int TimerPixelsMin = 12;  // the title is never set smaller than the countdown

// Control identifiers: Yes and No are matched in WM_COMMAND and the title in WM_DRAWITEM; every
// other control gets 0.
enum : int { IdYes = 1, IdNo = 2, IdTitle = 100 };

// A system module's icon resource at a size; where the module has none under that number (other
// builds of the system number them otherwise), the system's standard icon of the same meaning.
HICON SystemIcon(const wchar_t* module, int resource, const wchar_t* standard, int size) {
    // A module already loaded in the process is used as it is; otherwise it is loaded as data
    // only, from the system directory.
    HMODULE handle = ::GetModuleHandleW(module);
    if (!handle)
        handle = ::LoadLibraryExW(module, nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_SEARCH_SYSTEM32);
    // The icon is loaded at exactly the requested size. If the module could not be loaded, or has
    // no icon under that number, the standard icon is used instead.
    if (handle)
        if (HANDLE icon =
                ::LoadImageW(handle, MAKEINTRESOURCEW(resource), IMAGE_ICON, size, size, 0))
            return static_cast<HICON>(icon);
    // The standard icons are shared: the form owns a copy.
    HANDLE shared = ::LoadImageW(nullptr, standard, IMAGE_ICON, size, size, LR_SHARED);
    return shared ? ::CopyIcon(static_cast<HICON>(shared)) : nullptr;
}

}  // namespace

// --- TIcon ---

TIcon::~TIcon() {
    // Resetting to null destroys the icon that is still held.
    Reset(nullptr);
}

void TIcon::Reset(HICON icon) {
    // Each Reset destroys the previous icon, so a TIcon never holds more than one.
    if (Icon_) ::DestroyIcon(Icon_);
    Icon_ = icon;
}

// --- TDlgCAdES ---

TDlgCAdES::TDlgCAdES()
    : Guard_(TQuestionButton::Yes, TQuestionButton::No,
             {.Press =
                  [this](TQuestionButton button) {
                      // When the guard presses a button (through Enter or Escape), the form closes
                      // directly with that answer and no button click is sent.
                      CloseWith(button == TQuestionButton::Yes ? mrYes : mrNo);
                  },
              .Refuse = [this] { CloseWith(mrNo); },
              .SecondsLeft =
                  [this](int seconds) { SetText(TimerText_, QuestionTimerLine(seconds)); }}) {
    // A single border with only the close box, above every window, never in the task bar.
    Create(ApplicationTitle, CAdESFormWidth, CAdESFormHeight, WS_POPUP | WS_CAPTION | WS_SYSMENU,
           WS_EX_TOPMOST | WS_EX_CONTROLPARENT, HiddenOwner());
    // This label is owner-drawn: WM_DRAWITEM for IdTitle paints it in the band's colours using the
    // fitted font.
    Title_ = AddControl(WC_STATICW, "", SS_OWNERDRAW, IdTitle);
    QuestionImage_ = AddControl(WC_STATICW, "", SS_ICON | SS_CENTERIMAGE | SS_REALSIZEIMAGE, 0);
    PageImage_ = AddControl(WC_STATICW, "", SS_ICON | SS_CENTERIMAGE | SS_REALSIZEIMAGE, 0);
    Page_ = AddControl(WC_STATICW, "", SS_NOPREFIX | SS_ENDELLIPSIS | SS_CENTERIMAGE, 0);
    Group_ = AddControl(WC_BUTTONW, "Информация о сертификате ключа", BS_GROUPBOX, 0);
    // WM_SETFONT does not take the font over, so the form keeps the bold font in BoldFont_ for as
    // long as the group box uses it.
    BoldFont_.Reset(MakeFont(12, true));
    ::SendMessageW(Group_, WM_SETFONT, reinterpret_cast<WPARAM>(BoldFont_.Get()), FALSE);
    const char* rowTitles[4] = {"Владелец:", "Организация:", "Выдан:", "Срок действия:"};
    for (int row = 0; row < 4; ++row) {
        RowTitles_[row] = AddControl(WC_STATICW, rowTitles[row], SS_NOPREFIX | SS_CENTERIMAGE, 0);
        RowValues_[row] =
            AddControl(WC_STATICW, "", SS_NOPREFIX | SS_ENDELLIPSIS | SS_CENTERIMAGE, 0);
    }
    WarningImage_ = AddControl(WC_STATICW, "", SS_ICON | SS_CENTERIMAGE | SS_REALSIZEIMAGE, 0);
    TimerText_ = AddControl(WC_STATICW, "", SS_NOPREFIX | SS_CENTERIMAGE, 0);
    // Both buttons start disabled and are enabled by the guard when input opens; No is the default
    // push button.
    Yes_ = AddControl(WC_BUTTONW, "Да", BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, IdYes);
    No_ = AddControl(WC_BUTTONW, "Нет", BS_DEFPUSHBUTTON | WS_TABSTOP | WS_DISABLED, IdNo);
    // The guard is attached only after both buttons exist, since it is given their handles.
    Guard_.Attach(Handle(), Yes_, No_);
    LoadIcons();
    Layout();
}

TDlgCAdES::~TDlgCAdES() = default;

void TDlgCAdES::LoadIcons() {
    // Sizes are scaled for the current DPI: 48 for the question icon and 16 for the small ones.
    // WM_DPICHANGED calls this again.
    QuestionIcon_.Reset(SystemIcon(L"user32.dll", 102, IDI_QUESTION, Scale(48)));
    WarningIcon_.Reset(SystemIcon(L"user32.dll", 101, IDI_WARNING, Scale(16)));
    PageIcon_.Reset(SystemIcon(L"shell32.dll", 14, IDI_APPLICATION, Scale(16)));
    // The handles stay owned by the TIcon members; each static control is only told which icon to
    // show.
    const std::pair<HWND, HICON> images[] = {{QuestionImage_, QuestionIcon_.Get()},
                                             {WarningImage_, WarningIcon_.Get()},
                                             {PageImage_, PageIcon_.Get()}};
    for (const auto& [image, icon] : images)
        ::SendMessageW(image, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
}

void TDlgCAdES::Prepare(TCAdESKind kind, const TKeyCertInfo* cert, const std::string& page,
                        int count, const std::string& hostName) {
    // CAdESTexts chooses every text from the kind, whether there is a certificate, the count and
    // the host name.
    const TCAdESTexts texts = CAdESTexts(kind, cert != nullptr, count, hostName);
    SetText(Handle(), texts.Caption);
    SetText(Title_, texts.Title);
    SetText(Page_, page);
    SetText(Yes_, texts.Yes);
    SetText(No_, texts.No);
    // CertGroup_ decides both the form's height and whether the group and its rows are shown.
    CertGroup_ = texts.CertGroup;
    // Without a certificate every value row gets empty text.
    const std::string values[4] = {cert ? cert->Owner : "", cert ? cert->Organization : "",
                                   cert ? cert->Issuer : "", cert ? cert->Valid : ""};
    for (int row = 0; row < 4; ++row) {
        SetText(RowValues_[row], values[row]);
        ::ShowWindow(RowValues_[row], CertGroup_ ? SW_SHOW : SW_HIDE);
        ::ShowWindow(RowTitles_[row], CertGroup_ ? SW_SHOW : SW_HIDE);
    }
    ::ShowWindow(Group_, CertGroup_ ? SW_SHOW : SW_HIDE);
    // The form is resized to the height CertGroup_ selects, and the title is then fitted to its
    // new text.
    Resize(CAdESFormWidth, ClientHeight());
    FitTitle();
}

int TDlgCAdES::ClientHeight() const {
    return CAdESFormHeightFor(CertGroup_);
}

void TDlgCAdES::Layout() {
    // No_ is the last control made, so while it is null some controls do not exist yet and nothing
    // is placed.
    if (!No_) return;  // still being made
    const int width = CAdESFormWidth, height = ClientHeight();
    // With BandHeight 113 and RowHeight 25, the page row starts at 84, which leaves the title 78
    // of height starting from 6.
    const int pageTop = BandHeight - RowHeight - 4;
    Place(Title_, 12, 6, width - 12 - IconBox - 12 - 4, pageTop - 6);
    Place(QuestionImage_, width - IconBox - 12, 6, IconBox, IconBox);
    Place(PageImage_, 12, pageTop, RowHeight, RowHeight);
    Place(Page_, 12 + RowHeight + 4, pageTop, width - 12 - RowHeight - 4 - 12, RowHeight);
    const int groupTop = BandHeight + Margin;
    const int groupHeight = CAdESCertGroupSpace - Margin;
    Place(Group_, Margin, groupTop, width - 2 * Margin, groupHeight);
    // The four rows share the group's height minus 24 for its caption and bottom edge; for
    // example, a group 124 high gives rows 25 high, starting 20 below its top.
    const int rowStep = (groupHeight - 24) / 4;
    for (int row = 0; row < 4; ++row) {
        const int y = groupTop + 20 + row * rowStep;
        Place(RowTitles_[row], Margin + 12, y, RowTitleWidth, rowStep);
        Place(RowValues_[row], Margin + 12 + RowTitleWidth + 8, y,
              width - 2 * Margin - 24 - RowTitleWidth - 8, rowStep);
    }
    // The buttons sit above the bottom margin of the current height, so they move up with the form
    // when the certificate group is hidden.
    const int buttonsTop = height - Margin - RowHeight;
    Place(WarningImage_, Margin, buttonsTop, RowHeight, RowHeight);
    // For a form of width W, No starts at W−103 and Yes at W−206; the countdown text fills the
    // space between the warning icon and Yes.
    const int noLeft = width - Margin - ButtonWidth, yesLeft = noLeft - Margin - ButtonWidth;
    Place(TimerText_, Margin + RowHeight + 4, buttonsTop, yesLeft - Margin - RowHeight - 8,
          RowHeight);
    Place(Yes_, yesLeft, buttonsTop, ButtonWidth, RowHeight);
    Place(No_, noLeft, buttonsTop, ButtonWidth, RowHeight);
    FitTitle();
}

// The title is set as large as designed, and smaller only as far as the text needs to fit the
// band without a word cut.
void TDlgCAdES::FitTitle() {
    RECT box{};
    ::GetClientRect(Title_, &box);
    const std::wstring text = Widen(Text(Title_));
    HDC dc = ::GetDC(Title_);
    // Each size makes a new font and Reset destroys the previous one. If no size fits, the title
    // stays at TimerPixelsMin.
    for (int pixels = CAdESTitlePixels; pixels >= TimerPixelsMin; --pixels) {
        TitleFont_.Reset(MakeFont(pixels, false));
        TitlePixels_ = pixels;
        // The font is selected only for measuring, and the former font is put back before the next
        // size, so the DC is released unchanged.
        HGDIOBJ former = ::SelectObject(dc, TitleFont_.Get());
        RECT need = box;
        ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &need,
                    DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
        ::SelectObject(dc, former);
        // With DT_WORDBREAK, DT_CALCRECT widens the rectangle when a single word is longer than
        // the line, so the width test catches a word that would be cut.
        if (need.right - need.left <= box.right - box.left &&
            need.bottom - need.top <= box.bottom - box.top)
            break;
    }
    ::ReleaseDC(Title_, dc);
    ::InvalidateRect(Title_, nullptr, TRUE);
}

void TDlgCAdES::DrawTitle(const DRAWITEMSTRUCT& item) const {
    const std::wstring text = Widen(Text(Title_));
    ::FillRect(item.hDC, &item.rcItem, ::GetSysColorBrush(COLOR_HIGHLIGHT));
    ::SetBkMode(item.hDC, TRANSPARENT);
    ::SetTextColor(item.hDC, ::GetSysColor(COLOR_HIGHLIGHTTEXT));
    HGDIOBJ former = ::SelectObject(item.hDC, TitleFont_.Get());
    // Centred vertically: measure the wrapped text, then draw it in the middle of the label.
    RECT need = item.rcItem;
    ::DrawTextW(item.hDC, text.c_str(), static_cast<int>(text.size()), &need,
                DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
    RECT place = item.rcItem;
    // For example, a 78-high label with 40 of wrapped text moves the top down by 19; text taller
    // than the label is drawn from the top.
    place.top +=
        std::max(0L, ((item.rcItem.bottom - item.rcItem.top) - (need.bottom - need.top)) / 2);
    ::DrawTextW(item.hDC, text.c_str(), static_cast<int>(text.size()), &place,
                DT_WORDBREAK | DT_NOPREFIX);
    ::SelectObject(item.hDC, former);
}

LRESULT TDlgCAdES::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    // The guard sees every message first; a message it handles returns 0 and goes no further.
    if (Guard_.OnMessage(message, wParam, lParam)) return 0;
    switch (message) {
        case WM_PAINT: {
            PAINTSTRUCT paint;
            HDC dc = ::BeginPaint(Handle(), &paint);
            // The band is painted in device pixels, so the 96-dpi sizes go through Scale.
            RECT band{0, 0, Scale(CAdESFormWidth), Scale(BandHeight)};
            ::FillRect(dc, &band, ::GetSysColorBrush(COLOR_HIGHLIGHT));
            ::EndPaint(Handle(), &paint);
            return 0;
        }
        case WM_CTLCOLORSTATIC: {
            // The band's controls are drawn in the highlight colours.
            HWND control = reinterpret_cast<HWND>(lParam);
            // Only these three band controls get the highlight colours; the title paints itself in
            // DrawTitle.
            if (control == Page_ || control == PageImage_ || control == QuestionImage_) {
                HDC dc = reinterpret_cast<HDC>(wParam);
                ::SetTextColor(dc, ::GetSysColor(COLOR_HIGHLIGHTTEXT));
                ::SetBkColor(dc, ::GetSysColor(COLOR_HIGHLIGHT));
                return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_HIGHLIGHT));
            }
            break;
        }
        case WM_DRAWITEM:
            if (wParam == IdTitle) {
                DrawTitle(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
                return TRUE;
            }
            break;
        case WM_COMMAND:
            // CloseClick: a button closes the form with its answer. A click that reaches a button
            // the timer has not opened yet (a programmatic one: BM_CLICK clicks a disabled button
            // too) answers nothing.
            if (HIWORD(wParam) == BN_CLICKED &&
                (LOWORD(wParam) == IdYes || LOWORD(wParam) == IdNo)) {
                // A click answers only while the guard has input open, the same rule the enabled
                // buttons follow.
                if (Guard_.InputOpen()) CloseWith(LOWORD(wParam) == IdYes ? mrYes : mrNo);
                return 0;
            }
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) return 0;  // keys are ours
            break;
        case WM_SYSCOMMAND:
            // It is in no task bar: minimised, it could not be found again until it refuses.
            if ((wParam & 0xFFF0) == SC_MINIMIZE) return 0;
            break;
        case WM_DPICHANGED: {
            // The base handling runs first; after it, the bold font, the icons and the title size
            // are made again for the new DPI.
            const LRESULT result = TWinForm::OnMessage(message, wParam, lParam);
            BoldFont_.Reset(MakeFont(12, true));
            ::SendMessageW(Group_, WM_SETFONT, reinterpret_cast<WPARAM>(BoldFont_.Get()), TRUE);
            LoadIcons();
            FitTitle();
            return result;
        }
        default:
            break;
    }
    return TWinForm::OnMessage(message, wParam, lParam);
}

bool TDlgCAdES::PreTranslate(MSG& message) {
    // Gives the guard the chance to take Enter and Escape before the window's normal key handling.
    return Guard_.PreTranslate(message);
}

void TDlgCAdES::OnShown() {
    // Showing and hiding are reported to the guard, whose timer decides what they start or stop.
    Guard_.Shown();
}

void TDlgCAdES::OnHidden() {
    Guard_.Hidden();
}

}  // namespace nelvo::ui
