// The confirmation dialog: the user allows or refuses key use, signing or key generation that a
// web page asked for. Left alone it refuses by itself after 30 seconds.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "ui/U_ThreadForms.h"
#include "ui/U_UserQuestions.h"

class QTimer;
class QShowEvent;
class QHideEvent;
class QKeyEvent;

namespace Ui {
class DlgCAdES;
}

namespace nelvo {

// The four questions, numbered as the entry points are.
enum class TCAdESKind : int { InitKey = 0, Sign = 1, SignPreInit = 2, GenerateKey = 3 };

// Seconds after which an unanswered dialog answers No.
inline constexpr int CAdESAnswerSeconds = 30;
// How long after it appears the dialog takes no answer: a key press meant for another window
// (Enter typed into the browser just as a page asks) must not answer it.
inline constexpr std::chrono::milliseconds CAdESInputDelay{1000};
// The form as designed: client size and the height the certificate group takes, with its gap.
inline constexpr int CAdESFormWidth = 640;
inline constexpr int CAdESFormHeight = 310;
inline constexpr int CAdESCertGroupSpace = 148 + 8;
// The title's font height as designed; a text that does not fit is set smaller.
inline constexpr int CAdESTitlePixels = 34;

// The clock the countdown and the input delay read; the steady clock unless a test sets one
// (main thread only; an empty clock restores the steady one).
using TDialogClock = std::function<std::chrono::steady_clock::time_point()>;
void SetDialogClock(TDialogClock clock);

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
    void UpdateTime();

    // The buttons take input (the input delay has passed).
    bool InputOpen() const { return InputOpen_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private slots:
    void CloseClick();

private:
    void FormCreate();
    void FitTexts();
    void PlaceOnScreen();
    void SetInputOpen(bool open);

    std::unique_ptr<Ui::DlgCAdES> Ui_;
    QTimer* Timer = nullptr;  // owned by the form
    std::chrono::steady_clock::time_point StartTime_{};
    bool InputOpen_ = false;
    bool OnScreen_ = false;
    int TimerPixels_ = 12;  // the countdown's font height as designed
};

}  // namespace nelvo
