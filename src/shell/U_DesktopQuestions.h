// The user questions of a desktop, whatever toolkit draws them: the confirmation dialog and the
// message box, shown on the main thread for whichever thread asks, each question in a dialog of
// its own. Key questions come one at a time (TQuestionTurns). The toolkit supplies the dialog.
#pragma once

#include <string>

#include "questions/U_CAdESQuestion.h"
#include "questions/U_QuestionTurns.h"
#include "questions/U_UserQuestions.h"
#include "tools/QxObject.h"

namespace nelvo {

// Needs an open TScopedThreadForms; during program end every question is refused at once.
class TDesktopQuestions : public TObject, public IUserQuestions {
public:
    bool ConfirmInitKey(const TKeyCertInfo& cert, const std::string& page) override;
    bool ConfirmSign(const TKeyCertInfo& cert, const std::string& page, int count) override;
    bool ConfirmSignPreInit(const TKeyCertInfo& cert, const std::string& page, int count) override;
    bool ConfirmGenerateKey(const std::string& origin, const std::string& hostName) override;
    TModalResult MessageDlg(const std::string& caption, const std::string& msg, TMsgDlgType kind,
                            TMsgDlgButtons buttons) override;

protected:
    // What one confirmation dialog shows (cert is null for key generation).
    struct TQuestion {
        TCAdESKind Kind;
        const TKeyCertInfo* Cert;
        std::string Page;
        int Count;
        std::string HostName;
    };
    // Makes the dialog on the main thread, shows it modally from this thread, frees it; the
    // modal result (mrNone when it could not be made or shown). Any thread.
    virtual int ShowQuestion(const TQuestion& question) = 0;

private:
    bool Ask(const char* name, const TQuestion& question);
    TQuestionTurns Turns_;
};

}  // namespace nelvo
