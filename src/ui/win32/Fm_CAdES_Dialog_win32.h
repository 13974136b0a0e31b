// The confirmation dialog drawn with the Windows API: the user allows or refuses key use, signing
// or key generation that a web page asked for. Left alone it refuses by itself after 30 seconds;
// its guard (TWinQuestionGuard over TQuestionTimer) decides, this window only draws.
#pragma once

#include <windows.h>

#include <string>

#include "questions/U_CAdESQuestion.h"
#include "questions/U_UserQuestions.h"
#include "ui/win32/WinQuestionGuard.h"
#include "ui/win32/WinWindow.h"

namespace nelvo::ui {

// An icon the window owns.
class TIcon {
public:
    TIcon() = default;
    ~TIcon();
    TIcon(const TIcon&) = delete;
    TIcon& operator=(const TIcon&) = delete;
    void Reset(HICON icon);
    HICON Get() const { return Icon_; }

private:
    HICON Icon_ = nullptr;
};

class TDlgCAdES : public TWinForm {
public:
    // Main thread.
    TDlgCAdES();
    ~TDlgCAdES() override;

    // Fills the form for one question: caption, title (with the count or the host name), page,
    // certificate group (none: hidden, the form shorter by its height) and button captions.
    void Prepare(TCAdESKind kind, const TKeyCertInfo* cert, const std::string& page, int count,
                 const std::string& hostName);

    // The countdown step (see TQuestionTimer::Tick).
    void UpdateTime() { Guard_.Tick(); }
    bool InputOpen() const { return Guard_.InputOpen(); }
    // The title's font height in pixels at 96 dpi after fitting (34 as designed, less when the
    // text would not fit).
    int TitlePixels() const { return TitlePixels_; }

private:
    bool PreTranslate(MSG& message) override;
    void Layout() override;
    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnShown() override;
    void OnHidden() override;

    void LoadIcons();
    void FitTitle();
    void DrawTitle(const DRAWITEMSTRUCT& item) const;
    int ClientHeight() const;

    TWinQuestionGuard Guard_;
    bool CertGroup_ = true;
    int TitlePixels_ = CAdESTitlePixels;
    TFont TitleFont_;
    TFont BoldFont_;
    TIcon QuestionIcon_, PageIcon_, WarningIcon_;

    HWND Title_ = nullptr;
    HWND QuestionImage_ = nullptr;
    HWND PageImage_ = nullptr;
    HWND Page_ = nullptr;
    HWND Group_ = nullptr;
    HWND RowTitles_[4] = {};
    HWND RowValues_[4] = {};
    HWND WarningImage_ = nullptr;
    HWND TimerText_ = nullptr;
    HWND Yes_ = nullptr;
    HWND No_ = nullptr;
};

}  // namespace nelvo::ui
