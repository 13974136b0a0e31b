#include "ui/win32/U_DomainBox_win32.h"

#include <algorithm>

#include "questions/U_DomainQuestion.h"

namespace nelvo::ui {

namespace {

enum : int { YesButton = 0, NoButton = 1 };

}  // namespace

TDomainBox::TDomainBox(const std::string& text, std::function<void(bool yes)> done)
    : TBoxWindow(DomainQuestionCaption, text, IDI_QUESTION, {DomainQuestionYes, DomainQuestionNo},
                 NoButton, true),
      Guard_(TQuestionButton::No, TQuestionButton::No,
             {.Press =
                  [this](TQuestionButton button) {
                      Close(button == TQuestionButton::Yes ? YesButton : NoButton);
                  },
              .Refuse = [this] { Refuse(); },
              .SecondsLeft = [this](int seconds) { SetLine(QuestionTimerLine(seconds)); }}) {
    SetOnClosed([done = std::move(done)](int button) { done(button == YesButton); });
    Guard_.Attach(Handle(), Button(YesButton), Button(NoButton));
}

TDomainBox::~TDomainBox() = default;

void TDomainBox::OnShown() {
    Guard_.Shown();
}

void TDomainBox::OnClosing() {
    Guard_.Hidden();
}

LRESULT TDomainBox::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    if (Guard_.OnMessage(message, wParam, lParam)) return 0;
    switch (message) {
        case WM_COMMAND:
            // A click reaches only an enabled button; the keys are taken before they become
            // commands.
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) return 0;
            break;
        default:
            break;
    }
    return TBoxWindow::OnMessage(message, wParam, lParam);
}

// Enter and Escape mean "Нет" wherever the focus is; the keys never reach a control.
bool TDomainBox::PreTranslate(MSG& message) {
    return Guard_.PreTranslate(message);
}

void TDomainBox::Refuse() {
    Close(NoButton);
}

}  // namespace nelvo::ui
