// The Qt message box behind the main thread's service (shell/U_MainThread.h), which also holds
// the dialogs any thread may run, the hooks around them and ShowMessage.
#pragma once

#include "shell/U_MainThread.h"

namespace nelvo {

// The box with the dialog's caption (or its kind's), text as plain text, icon and buttons, on top
// of every window; the button pressed, mrNone when it was closed otherwise. Main thread.
TModalResult QtMessageBox(const TThreadMessageDlg& dialog);

}  // namespace nelvo
