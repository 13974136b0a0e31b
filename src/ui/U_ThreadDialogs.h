// Dialogs run on the main thread for any thread, with the two process-wide hooks around each: the
// main window uses them to get out of the way of a message box and back.
#pragma once

#include <functional>
#include <string>

#include "questions/U_UserQuestions.h"

namespace nelvo {

// A dialog run on the main thread.
class TThreadDialogBase {
public:
    virtual ~TThreadDialogBase() = default;
    virtual void Execute() = 0;
};

// The widget set's message box.
class TThreadMessageDlg : public TThreadDialogBase {
public:
    std::string Caption;  // empty: the kind's own caption
    std::string Msg;
    TMsgDlgType DlgType = mtInformation;
    TMsgDlgButtons Buttons = mbOK;
    TModalResult Result = mrNone;

    void Execute() override;

    // From any thread: the box on the main thread, the hooks around it; the button pressed, or
    // mrNone when none could be shown (program end).
    static TModalResult Run(const std::string& caption, const std::string& msg, TMsgDlgType kind,
                            TMsgDlgButtons buttons);
};

// Runs dialog.Execute synchronously on the main thread between the before and after hooks (the
// after hook also when Execute raises; the exception then passes to the caller). False when the
// main thread no longer shows dialogs (program end): nothing ran.
bool RunThreadDialog(TThreadDialogBase& dialog);

// The two hook slots, empty by default; set and cleared on the main thread.
using TThreadDialogHook = std::function<void()>;
void SetBeforeThreadDialog(TThreadDialogHook hook);
void SetAfterThreadDialog(TThreadDialogHook hook);

// A plain message box of the main thread (the main window's own messages): the application title
// as caption, an OK button, no hooks. Main thread only.
void ShowMessage(const std::string& msg, TMsgDlgType kind = mtInformation);

// The caption a message box of this kind has when none is given.
std::string DefaultDlgCaption(TMsgDlgType kind);

}  // namespace nelvo
