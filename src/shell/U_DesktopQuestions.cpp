#include "shell/U_DesktopQuestions.h"

#include <optional>

#include "log/U_LogFile.h"
#include "shell/U_MainThread.h"

namespace nelvo {

// A worker's use spans making, showing and freeing the form, so program end waits for all three
// and a question let in before it can always free its form. The main thread takes no use: program
// end runs there and must not wait for itself.
bool TDesktopQuestions::Ask(const char* name, const TQuestion& question) {
    std::optional<TThreadFormsUse> use;
    if (!IsMainThread() && !use.emplace().Admitted()) {
        HostLoger->Log(
            this,
            std::string(name) + " refused: the program is ending (page: " + question.Page + ")",
            llWarning);
        return false;
    }
    // The question waits for the one on screen; its own 30 seconds start when it is shown.
    // Program end closes the one on screen, and those waiting then find the forms closed.
    std::optional<TQuestionTurns::TTurn> turn;
    if (!IsMainThread()) turn.emplace(Turns_);
    return ShowQuestion(question) == mrYes;
}

bool TDesktopQuestions::ConfirmInitKey(const TKeyCertInfo& cert, const std::string& page) {
    return Ask("ConfirmInitKey", {TCAdESKind::InitKey, &cert, page, 0, {}});
}

bool TDesktopQuestions::ConfirmSign(const TKeyCertInfo& cert, const std::string& page, int count) {
    return Ask("ConfirmSign", {TCAdESKind::Sign, &cert, page, count, {}});
}

bool TDesktopQuestions::ConfirmSignPreInit(const TKeyCertInfo& cert, const std::string& page,
                                           int count) {
    return Ask("ConfirmSignPreInit", {TCAdESKind::SignPreInit, &cert, page, count, {}});
}

bool TDesktopQuestions::ConfirmGenerateKey(const std::string& origin, const std::string& hostName) {
    return Ask("ConfirmGenerateKey", {TCAdESKind::GenerateKey, nullptr, origin, 0, hostName});
}

TModalResult TDesktopQuestions::MessageDlg(const std::string& caption, const std::string& msg,
                                           TMsgDlgType kind, TMsgDlgButtons buttons) {
    std::optional<TThreadFormsUse> use;
    if (!IsMainThread() && !use.emplace().Admitted()) {
        HostLoger->Log(this, "Message box not shown, the program is ending: " + msg, llWarning,
                       caption);
        return mrNone;
    }
    return TThreadMessageDlg::Run(caption, msg, kind, buttons);
}

}  // namespace nelvo
