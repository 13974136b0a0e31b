// The user questions of the desktop: the confirmation dialog and the message box, shown on the
// main thread for whichever thread asks, each question in a dialog of its own. Key questions
// come one at a time: with several on screen at once, Enter typed for one answers the next one
// that comes to the front without the user having read it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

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
    // The key questions' turns, first come first shown. Taken off the main thread only: the
    // main thread never waits for a worker.
    class TTurn {
    public:
        explicit TTurn(TQtUserQuestions& owner);
        ~TTurn();
        TTurn(const TTurn&) = delete;
        TTurn& operator=(const TTurn&) = delete;

    private:
        TQtUserQuestions& Owner_;
    };

    bool Ask(const char* name, TCAdESKind kind, const TKeyCertInfo* cert, const std::string& page,
             int count, const std::string& hostName);

    std::mutex TurnLock_;
    std::condition_variable TurnChanged_;
    std::uint64_t TurnsGiven_ = 0;   // guarded by TurnLock_
    std::uint64_t TurnsServed_ = 0;  // guarded by TurnLock_
};

}  // namespace nelvo
