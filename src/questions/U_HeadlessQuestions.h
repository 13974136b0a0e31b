// The user questions of a host without windows: every confirmation is refused at once and the
// refusal logged, every message box is logged. It never approves anything.
#pragma once

#include <string>

#include "questions/U_UserQuestions.h"
#include "tools/QxObject.h"

namespace nelvo {

class THeadlessQuestions : public TObject, public IUserQuestions {
public:
    bool ConfirmInitKey(const TKeyCertInfo& cert, const std::string& page) override;
    bool ConfirmSign(const TKeyCertInfo& cert, const std::string& page, int count) override;
    bool ConfirmSignPreInit(const TKeyCertInfo& cert, const std::string& page, int count) override;
    bool ConfirmGenerateKey(const std::string& origin, const std::string& hostName) override;
    TModalResult MessageDlg(const std::string& caption, const std::string& msg, TMsgDlgType kind,
                            TMsgDlgButtons buttons) override;
};

}  // namespace nelvo
