/*
 * Builds and prepares the confirmation dialog on the main thread, then shows it modally from the
 * calling thread; returns mrNone when the main thread did not build the form.
 */
#include "ui/U_QtQuestions.h"

#include "ui/Fm_CAdES_Dialog.h"
#include "ui/U_ThreadForms.h"

namespace nelvo {

int TQtUserQuestions::ShowQuestion(const TQuestion& question) {
    TThreadFormPtr<TDlgCAdES> form;
    const bool made = RunOnMainThread([&] {
        form.reset(new TDlgCAdES());
        form->Prepare(question.Kind, question.Cert, question.Page, question.Count,
                      question.HostName);
    });
    if (!made || !form) return mrNone;
    return form->ShowModal();
}

}  // namespace nelvo
