// The domain question on screen: the text of the question, "Да" and "Нет" with "Нет" the
// default, and the guards of every question (no answer in its first second, 30 s then No). It
// blocks no other window: an application-modal box would take the keyboard from every key
// question raised meanwhile.
#pragma once

#include <QMessageBox>

#include <string>

#include "ui/U_QuestionGuard.h"

namespace nelvo {

class TDomainBox : public QMessageBox {
    Q_OBJECT
public:
    // Main thread. The text is shown as plain text (the page address comes from the page).
    explicit TDomainBox(const std::string& text, QWidget* parent = nullptr);

    // The answer of a finished box: Yes, and nothing else, trusts the domain.
    static bool IsYes(int result) { return result == QMessageBox::Yes; }

    void UpdateTime() { Guard_->Tick(); }
    bool InputOpen() const { return Guard_->InputOpen(); }

private:
    TQuestionGuard* Guard_ = nullptr;  // owned by the box
};

}  // namespace nelvo
