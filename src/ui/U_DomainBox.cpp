/*
 * Builds the domain question as a Qt message box that blocks no other window. It shows plain text,
 * relabels Yes and No, makes No both the default and the Escape answer, and keeps the box above
 * other windows. An attached question guard keeps the buttons closed at first and writes the
 * countdown into the informative text.
 */
#include "ui/U_DomainBox.h"

#include <QAbstractButton>

#include "questions/U_DomainQuestion.h"

namespace nelvo {

TDomainBox::TDomainBox(const std::string& text, QWidget* parent) : QMessageBox(parent) {
    setObjectName(QStringLiteral("DomainBox"));
    setWindowTitle(QString::fromUtf8(DomainQuestionCaption));
    setIcon(QMessageBox::Question);
    setTextFormat(Qt::PlainText);
    setText(QString::fromStdString(text));
    setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    QAbstractButton* yes = button(QMessageBox::Yes);
    QAbstractButton* no = button(QMessageBox::No);
    yes->setText(QString::fromUtf8(DomainQuestionYes));
    no->setText(QString::fromUtf8(DomainQuestionNo));
    setDefaultButton(QMessageBox::No);
    setEscapeButton(QMessageBox::No);
    setWindowModality(Qt::NonModal);
    // Above every window with the close box only: minimised it could not be found again.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
    // Enter and Escape both press No, and when the countdown ends the guard closes the box with
    // QMessageBox::No; the callback rewrites the seconds-left line.
    Guard_ = new TQuestionGuard(
        this, yes, no, TQuestionButton::No, TQuestionButton::No, QMessageBox::No,
        [this](int left) { setInformativeText(QString::fromStdString(QuestionTimerLine(left))); });
}

}  // namespace nelvo
