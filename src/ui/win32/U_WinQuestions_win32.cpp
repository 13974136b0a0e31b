/*
 * Builds and prepares the confirmation dialog on the main thread, then shows it modally. When the
 * dialog could not be made, the answer is mrNone.
 */
#include "ui/win32/U_WinQuestions.h"

#include <memory>

#include "ui/win32/Fm_CAdES_Dialog_win32.h"

namespace nelvo::ui {

int TWinUserQuestions::ShowQuestion(const TQuestion& question) {
    std::unique_ptr<TDlgCAdES, TFreeThreadSafe> form;
    const bool made = RunOnMainThread([&] {
        form.reset(new TDlgCAdES());
        form->Prepare(question.Kind, question.Cert, question.Page, question.Count,
                      question.HostName);
    });
    if (!made || !form) return mrNone;
    return form->ShowModal();
}

}  // namespace nelvo::ui
