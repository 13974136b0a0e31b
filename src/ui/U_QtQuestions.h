// The user questions of the desktop: the confirmation dialog and the message box, shown on the
// main thread for whichever thread asks, each question in a dialog of its own. Key questions
// come one at a time (TQuestionTurns).
#pragma once

#include <string>

#include "questions/U_QuestionTurns.h"
#include "questions/U_UserQuestions.h"
#include "tools/QxObject.h"

namespace nelvo {

enum class TCAdESKind : int;

// Needs an open TScopedThreadForms; during program end every question is refused at once.
class TQtUserQuestions : public TObject, public IUserQuestions {
public:
    bool ConfirmInitKey(const TKeyCertInfo& cert, const std::string& page) override;
    bool ConfirmSign(const TKeyCertInfo& cert, const std::string& page, int count) override;
    bool ConfirmSignPreInit(const TKeyCertInfo& cert, const std::string& page, int count) override;
    bool ConfirmGenerateKey(const std::string& origin, const std::string& hostName) override;
    TModalResult MessageDlg(const std::string& caption, const std::string& msg, TMsgDlgType kind,
                            TMsgDlgButtons buttons) override;

private:
    bool Ask(const char* name, TCAdESKind kind, const TKeyCertInfo* cert, const std::string& page,
             int count, const std::string& hostName);

    TQuestionTurns Turns_;
};

}  // namespace nelvo
