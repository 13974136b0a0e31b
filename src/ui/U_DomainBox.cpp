#include "ui/U_DomainBox.h"

#include <QAbstractButton>

#include <fmt/printf.h>

namespace nelvo {

TDomainBox::TDomainBox(const std::string& text, QWidget* parent) : QMessageBox(parent) {
    setObjectName(QStringLiteral("DomainBox"));
    setWindowTitle(QStringLiteral("Подтверждение"));
    setIcon(QMessageBox::Question);
    setTextFormat(Qt::PlainText);
    setText(QString::fromStdString(text));
    setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    QAbstractButton* yes = button(QMessageBox::Yes);
    QAbstractButton* no = button(QMessageBox::No);
    yes->setText(QStringLiteral("Да"));
    no->setText(QStringLiteral("Нет"));
    setDefaultButton(QMessageBox::No);
    setEscapeButton(QMessageBox::No);
    setWindowModality(Qt::NonModal);
    // Above every window with the close box only: minimised it could not be found again.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
    Guard_ = new TQuestionGuard(this, no, no, {yes, no}, QMessageBox::No, [this](int left) {
        setInformativeText(QString::fromStdString(fmt::sprintf(QuestionTimerText, left)));
    });
}

}  // namespace nelvo
