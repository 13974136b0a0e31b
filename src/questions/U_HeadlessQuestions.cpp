/*
 * Implements the user questions for a run without windows. Each confirmation logs a warning naming
 * the question and the page (the origin, for key generation) and returns false. Each message box
 * is logged and returns mrNone.
 */
#include "questions/U_HeadlessQuestions.h"

#include "log/U_LogFile.h"

namespace nelvo {

namespace {

// Shared by the four confirmations; it always returns false, so every caller sees a refusal.
bool Refuse(const TObject* sender, const char* question, const std::string& page) {
    HostLoger->Log(
        sender,
        std::string(question) + " refused: headless run, nobody to ask (page: " + page + ")",
        llWarning);
    return false;
}

}  // namespace

bool THeadlessQuestions::ConfirmInitKey(const TKeyCertInfo&, const std::string& page) {
    return Refuse(this, "ConfirmInitKey", page);
}

bool THeadlessQuestions::ConfirmSign(const TKeyCertInfo&, const std::string& page, int) {
    return Refuse(this, "ConfirmSign", page);
}

bool THeadlessQuestions::ConfirmSignPreInit(const TKeyCertInfo&, const std::string& page, int) {
    return Refuse(this, "ConfirmSignPreInit", page);
}

bool THeadlessQuestions::ConfirmGenerateKey(const std::string& origin, const std::string&) {
    return Refuse(this, "ConfirmGenerateKey", origin);
}

// Errors stay errors in the log; everything else a box would say is progress.
TModalResult THeadlessQuestions::MessageDlg(const std::string& caption, const std::string& msg,
                                            TMsgDlgType kind, TMsgDlgButtons) {
    // mtWarning maps to a warning; every kind other than error and warning becomes progress.
    const int level = kind == mtError ? llError : kind == mtWarning ? llWarning : llProgress;
    HostLoger->Log(this, "Message box (headless): " + msg, level, caption);
    // mrNone means no button was pressed, so a caller that checks for a particular result finds
    // none.
    return mrNone;
}

}  // namespace nelvo
