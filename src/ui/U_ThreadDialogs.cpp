/*
 * Turns the toolkit-neutral message dialog description into a QMessageBox. Button kinds map to Qt
 * roles and dialog kinds to icons. The clicked button is then mapped back to a modal result.
 */
#include "ui/U_ThreadDialogs.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

#include <map>

namespace nelvo {

namespace {

// The role decides where Qt places each button and how it treats it. mbOK, and any kind not
// listed, get AcceptRole.
QMessageBox::ButtonRole RoleOf(TMsgDlgButtons button) {
    switch (button) {
        case mbYes:
        case mbAll:
        case mbYesToAll:
            return QMessageBox::YesRole;
        case mbNo:
        case mbNoToAll:
            return QMessageBox::NoRole;
        case mbCancel:
        case mbAbort:
        case mbClose:
            return QMessageBox::RejectRole;
        case mbHelp:
            return QMessageBox::HelpRole;
        default:
            return QMessageBox::AcceptRole;
    }
}

QMessageBox::Icon IconOf(TMsgDlgType kind) {
    switch (kind) {
        case mtWarning:
            return QMessageBox::Warning;
        case mtError:
            return QMessageBox::Critical;
        case mtInformation:
            return QMessageBox::Information;
        case mtConfirmation:
            return QMessageBox::Question;
        case mtCustom:
            break;
    }
    // mtCustom, and any value not handled above, shows no icon.
    return QMessageBox::NoIcon;
}

}  // namespace

TModalResult QtMessageBox(const TThreadMessageDlg& dialog) {
    QMessageBox box(
        IconOf(dialog.DlgType),
        QString::fromStdString(dialog.Caption.empty() ? DefaultDlgCaption(dialog.DlgType)
                                                      : dialog.Caption),
        QString::fromStdString(dialog.Msg));
    // The text may carry what a server answered: never read as markup.
    box.setTextFormat(Qt::PlainText);
    box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    // An empty button set still gives an OK button, so the box always has something to press.
    const TMsgDlgButtons buttons = dialog.Buttons ? dialog.Buttons : TMsgDlgButtons{mbOK};
    const TMsgDlgButtons escapeButton = EscapeButtonOf(buttons);
    std::map<QAbstractButton*, TModalResult> results;
    QPushButton* first = nullptr;
    QPushButton* escape = nullptr;
    // Buttons are added in the order of DlgButtonKinds, so the default is the first non-help kind
    // in that table, whatever order the flags were given in.
    for (const TDlgButtonKind& kind : DlgButtonKinds) {
        if (!(buttons & kind.Button)) continue;
        QPushButton* button = box.addButton(QString::fromUtf8(kind.Text), RoleOf(kind.Button));
        results[button] = kind.Result;
        // The help button never becomes the default, so Enter cannot answer with it.
        if (!first && kind.Button != mbHelp) first = button;
        if (kind.Button == escapeButton) escape = button;
    }
    if (first) box.setDefaultButton(first);
    if (escape) box.setEscapeButton(escape);
    box.exec();
    // A clickedButton that is not in the map, including none at all, gives mrNone.
    const auto found = results.find(box.clickedButton());
    return found == results.end() ? mrNone : found->second;
}

}  // namespace nelvo
