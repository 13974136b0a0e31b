#include "ui/U_ThreadDialogs.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

#include <map>

#include "tools/QxSysTools.h"
#include "ui/U_ThreadForms.h"

namespace nelvo {

namespace {

// Read and written on the main thread only.
TThreadDialogHook BeforeThreadDialog;
TThreadDialogHook AfterThreadDialog;

struct TButtonKind {
    TMsgDlgButtons Button;
    TModalResult Result;
    const char* Text;  // the user reads Russian; the widget set's own texts are English
    QMessageBox::ButtonRole Role;
};

// In the order the buttons are declared.
constexpr TButtonKind ButtonKinds[] = {
    {mbYes, mrYes, "Да", QMessageBox::YesRole},
    {mbNo, mrNo, "Нет", QMessageBox::NoRole},
    {mbOK, mrOK, "ОК", QMessageBox::AcceptRole},
    {mbCancel, mrCancel, "Отмена", QMessageBox::RejectRole},
    {mbAbort, mrAbort, "Прервать", QMessageBox::RejectRole},
    {mbRetry, mrRetry, "Повторить", QMessageBox::AcceptRole},
    {mbIgnore, mrIgnore, "Пропустить", QMessageBox::AcceptRole},
    {mbAll, mrAll, "Все", QMessageBox::YesRole},
    {mbNoToAll, mrNoToAll, "Нет для всех", QMessageBox::NoRole},
    {mbYesToAll, mrYesToAll, "Да для всех", QMessageBox::YesRole},
    {mbHelp, mrNone, "Справка", QMessageBox::HelpRole},
    {mbClose, mrClose, "Закрыть", QMessageBox::RejectRole},
};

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
    return QMessageBox::NoIcon;
}

}  // namespace

std::string DefaultDlgCaption(TMsgDlgType kind) {
    switch (kind) {
        case mtWarning:
            return "Предупреждение";
        case mtError:
            return "Ошибка";
        case mtInformation:
            return "Информация";
        case mtConfirmation:
            return "Подтверждение";
        case mtCustom:
            break;
    }
    return ApplicationTitle;
}

void SetBeforeThreadDialog(TThreadDialogHook hook) {
    BeforeThreadDialog = std::move(hook);
}

void SetAfterThreadDialog(TThreadDialogHook hook) {
    AfterThreadDialog = std::move(hook);
}

void TThreadMessageDlg::Execute() {
    QMessageBox box(IconOf(DlgType),
                    QString::fromStdString(Caption.empty() ? DefaultDlgCaption(DlgType) : Caption),
                    QString::fromStdString(Msg));
    // The text may carry what a server answered: never read as markup.
    box.setTextFormat(Qt::PlainText);
    box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    const TMsgDlgButtons buttons = Buttons ? Buttons : TMsgDlgButtons{mbOK};
    std::map<QAbstractButton*, TModalResult> results;
    QPushButton* first = nullptr;
    QPushButton* escape = nullptr;
    for (const TButtonKind& kind : ButtonKinds) {
        if (!(buttons & kind.Button)) continue;
        QPushButton* button = box.addButton(QString::fromUtf8(kind.Text), kind.Role);
        results[button] = kind.Result;
        if (!first && kind.Role != QMessageBox::HelpRole) first = button;
        // Escape answers the way a refusal would: Cancel, else No, else Close.
        if (kind.Button == mbCancel || (!escape && (kind.Button == mbNo || kind.Button == mbClose)))
            escape = button;
    }
    if (first) box.setDefaultButton(first);
    if (escape) box.setEscapeButton(escape);
    box.exec();
    const auto found = results.find(box.clickedButton());
    Result = found == results.end() ? mrNone : found->second;
}

void ShowMessage(const std::string& msg, TMsgDlgType kind) {
    TThreadMessageDlg dialog;
    dialog.Caption = ApplicationTitle;
    dialog.Msg = msg;
    dialog.DlgType = kind;
    dialog.Buttons = mbOK;
    dialog.Execute();
}

bool RunThreadDialog(TThreadDialogBase& dialog) {
    bool shown = false;
    const bool ran = RunOnMainThread([&] {
        if (ThreadFormsClosing()) return;
        shown = true;
        if (BeforeThreadDialog) BeforeThreadDialog();
        try {
            dialog.Execute();
        } catch (...) {
            if (AfterThreadDialog) AfterThreadDialog();
            throw;
        }
        if (AfterThreadDialog) AfterThreadDialog();
    });
    return ran && shown;
}

TModalResult TThreadMessageDlg::Run(const std::string& caption, const std::string& msg,
                                    TMsgDlgType kind, TMsgDlgButtons buttons) {
    TThreadMessageDlg dialog;
    dialog.Caption = caption;
    dialog.Msg = msg;
    dialog.DlgType = kind;
    dialog.Buttons = buttons;
    if (!RunThreadDialog(dialog)) return mrNone;
    return dialog.Result;
}

}  // namespace nelvo
