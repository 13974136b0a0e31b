// The desktop's questions drawn with Qt: the confirmation dialog TDlgCAdES.
#pragma once

#include "shell/U_DesktopQuestions.h"

namespace nelvo {

class TQtUserQuestions : public TDesktopQuestions {
private:
    int ShowQuestion(const TQuestion& question) override;
};

}  // namespace nelvo
