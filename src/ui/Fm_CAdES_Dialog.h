// The confirmation dialog: the user allows or refuses key use, signing or key generation that a
// web page asked for. Left alone it refuses by itself after 30 seconds.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "questions/U_CAdESQuestion.h"
#include "questions/U_UserQuestions.h"
#include "ui/U_QuestionGuard.h"
#include "ui/U_ThreadForms.h"

class QShowEvent;
class QHideEvent;

namespace Ui {
class DlgCAdES;
}

namespace nelvo {

// Seconds after which an unanswered dialog answers No.
inline constexpr int CAdESAnswerSeconds = QuestionAnswerSeconds;
// How long after it appears, or becomes active again, the dialog takes no answer.
inline constexpr std::chrono::milliseconds CAdESInputDelay = QuestionInputDelay;

class TDlgCAdES : public TThreadForm {
    Q_OBJECT
public:
    explicit TDlgCAdES(QWidget* parent = nullptr);
    ~TDlgCAdES() override;

    // Fills the form for one question: caption, title (with the count or the host name), page,
    // certificate group (none: hidden, the form shorter by its height) and button captions.
    void Prepare(TCAdESKind kind, const TKeyCertInfo* cert, const std::string& page, int count,
                 const std::string& hostName);

    // The countdown step, run when the timer starts and on every tick: opens the buttons once
    // the input delay has passed, answers No at 30 elapsed seconds, else shows the seconds left.
    void UpdateTime() { Guard_->Tick(); }

    // The buttons take input (the input delay has passed).
    bool InputOpen() const { return Guard_->InputOpen(); }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private slots:
    void CloseClick();

private:
    void FormCreate();
    void FitTexts();
    void PlaceOnScreen();

    std::unique_ptr<Ui::DlgCAdES> Ui_;
    TQuestionGuard* Guard_ = nullptr;  // owned by the form
    bool OnScreen_ = false;
    int TimerPixels_ = 12;  // the countdown's font height as designed
};

}  // namespace nelvo
