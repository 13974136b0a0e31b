// What the shell's tests share: a clock the test moves, the main thread's event loop run until
// something holds, and the dialogs on screen found and answered the way a user would.
#pragma once

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/DialogClock.h"
#include "ui/Fm_CAdES_Dialog.h"

namespace nelvo::test {

using namespace std::chrono_literals;

// Runs the main thread's events until the condition holds or the time is up.
inline bool PumpUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        QApplication::processEvents(QEventLoop::AllEvents);
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
}

// The top-level widgets of type T on screen.
template <class T>
std::vector<T*> Visible() {
    std::vector<T*> found;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* typed = qobject_cast<T*>(widget); typed && typed->isVisible())
            found.push_back(typed);
    return found;
}

inline std::vector<TDlgCAdES*> VisibleDialogs() {
    return Visible<TDlgCAdES>();
}

// Waits for count dialogs on screen.
inline std::vector<TDlgCAdES*> WaitForDialogs(std::size_t count = 1) {
    PumpUntil([&] { return VisibleDialogs().size() >= count; });
    return VisibleDialogs();
}

template <class T>
T* Child(const QObject* parent, const char* name) {
    return parent->findChild<T*>(QString::fromLatin1(name));
}

inline std::string TextOf(const QObject* form, const char* name) {
    if (auto* label = Child<QLabel>(form, name)) return label->text().toStdString();
    if (auto* button = Child<QAbstractButton>(form, name)) return button->text().toStdString();
    return "<no " + std::string(name) + ">";
}

// How a test answers a dialog on screen.
enum class TAnswer { ClickYes, ClickNo, Enter, Escape, CloseBox, Timeout };

// Waits out the input delay on the test clock, then answers as a user would.
inline void AnswerDialog(TDlgCAdES* dialog, TAnswer answer, ScopedDialogClock& clock) {
    clock.Advance(CAdESInputDelay);
    dialog->UpdateTime();
    switch (answer) {
        case TAnswer::ClickYes:
            QTest::mouseClick(Child<QPushButton>(dialog, "btn_Yes"), Qt::LeftButton);
            break;
        case TAnswer::ClickNo:
            QTest::mouseClick(Child<QPushButton>(dialog, "btn_No"), Qt::LeftButton);
            break;
        case TAnswer::Enter:
        case TAnswer::Escape: {
            // Keys go where the focus is, and on from there to the form.
            QWidget* focus = dialog->focusWidget() ? dialog->focusWidget() : dialog;
            QTest::keyClick(focus, answer == TAnswer::Enter ? Qt::Key_Return : Qt::Key_Escape);
            break;
        }
        case TAnswer::CloseBox:
            dialog->close();
            break;
        case TAnswer::Timeout:
            clock.Advance(std::chrono::seconds(CAdESAnswerSeconds));
            dialog->UpdateTime();
            break;
    }
}

// A message box runs its own modal loop on the main thread, inside whatever event handling the
// test was doing: it is answered from a timer, as a user answers while that loop runs.
class BoxAnswerer {
public:
    explicit BoxAnswerer(std::function<void(QMessageBox*)> answer) : answer_(std::move(answer)) {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            // Marked on the box itself: a later box may have the address of a freed one.
            for (QMessageBox* box : Visible<QMessageBox>())
                if (!box->property("answered").toBool()) {
                    box->setProperty("answered", true);
                    answer_(box);
                }
        });
        timer_.start();
    }

private:
    std::function<void(QMessageBox*)> answer_;
    QTimer timer_;
};

}  // namespace nelvo::test
