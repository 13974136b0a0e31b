// The desktop's questions drawn with the Windows API: the confirmation dialog TDlgCAdES.
#pragma once

#include "shell/U_DesktopQuestions.h"

namespace nelvo::ui {

class TWinUserQuestions : public TDesktopQuestions {
private:
    int ShowQuestion(const TQuestion& question) override;
};

}  // namespace nelvo::ui
