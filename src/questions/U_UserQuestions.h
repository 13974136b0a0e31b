// The only road from any part of the host to the user: the four confirmations and the message
// box. Callers use the free functions below from any thread; what actually asks is an
// implementation installed for the process with TScopedUserQuestions (the desktop shell's
// dialogs, the headless refusal, a test's script).
//
// The seam fails closed: with nothing installed, or when the implementation raises, the answer
// is "no" (and mrNone for a message box), and the refusal is logged. Nothing else can answer:
// no setting, variable or option approves a question.
#pragma once

#include <string>

#include "plugin/U_CryptLib_Parsers.h"
#include "tools/QxObject.h"

namespace nelvo {

// Message-box kinds, in the widget set's order.
enum TMsgDlgType : int {
    mtWarning = 0,
    mtError = 1,
    mtInformation = 2,
    mtConfirmation = 3,
    mtCustom = 4,
};

// The buttons of a message box: one bit per button, in the widget set's order.
using TMsgDlgButtons = unsigned;
enum : TMsgDlgButtons {
    mbYes = 1u << 0,
    mbNo = 1u << 1,
    mbOK = 1u << 2,
    mbCancel = 1u << 3,
    mbAbort = 1u << 4,
    mbRetry = 1u << 5,
    mbIgnore = 1u << 6,
    mbAll = 1u << 7,
    mbNoToAll = 1u << 8,
    mbYesToAll = 1u << 9,
    mbHelp = 1u << 10,
    mbClose = 1u << 11,
};

// The button that closed a message box; mrNone when none did.
using TModalResult = int;
enum : TModalResult {
    mrNone = 0,
    mrOK = 1,
    mrCancel = 2,
    mrAbort = 3,
    mrRetry = 4,
    mrIgnore = 5,
    mrYes = 6,
    mrNo = 7,
    mrAll = 8,
    mrNoToAll = 9,
    mrYesToAll = 10,
    mrClose = 11,
};

// What the certificate group of a key question shows, taken as stored from the certificate
// fields of the key session.
struct TKeyCertInfo {
    std::string Owner{};         // "CN"
    std::string Organization{};  // "O"
    std::string Issuer{};        // "ICN"
    std::string Valid{};         // "NotBefore" + " - " + "NotAfter"
    bool operator==(const TKeyCertInfo&) const = default;
};

TKeyCertInfo KeyCertInfoOf(const TCertFieldsDictionary& fields);

// The key a question is about: the session object (the sender of the trace records) and what
// the user is shown of its certificate.
struct TQuestionKey {
    const TObject* Session = nullptr;
    TKeyCertInfo Cert{};
};

// What asks the user. Every call may come from any connection thread, several at once, and
// blocks until the user answers; a question left alone must end by itself (refused) in bounded
// time. True means "allowed".
class IUserQuestions {
public:
    virtual ~IUserQuestions() = default;
    virtual bool ConfirmInitKey(const TKeyCertInfo& cert, const std::string& page) = 0;
    virtual bool ConfirmSign(const TKeyCertInfo& cert, const std::string& page, int count) = 0;
    virtual bool ConfirmSignPreInit(const TKeyCertInfo& cert, const std::string& page,
                                    int count) = 0;
    // origin as the page sent it; hostName is its lower-case host without scheme, port or path.
    virtual bool ConfirmGenerateKey(const std::string& origin, const std::string& hostName) = 0;
    virtual TModalResult MessageDlg(const std::string& caption, const std::string& msg,
                                    TMsgDlgType kind, TMsgDlgButtons buttons) = 0;
};

// Installs questions for the process while the scope lives; when it ends, the implementation of
// the latest scope still open (or none) takes over again, whatever order scopes end in. The end
// waits for the questions this implementation is still answering, so it must not run on the
// thread those answers need (the shell ends its scope after the connection threads are gone).
class TScopedUserQuestions {
public:
    explicit TScopedUserQuestions(IUserQuestions& questions);
    ~TScopedUserQuestions();
    TScopedUserQuestions(const TScopedUserQuestions&) = delete;
    TScopedUserQuestions& operator=(const TScopedUserQuestions&) = delete;

    struct TInstallation {
        IUserQuestions* Questions;
        int Asking = 0;  // questions in progress; guarded by the installations' lock
    };

private:
    TInstallation Installation_;
};

// --- what callers use ---

// Consent to use the key for the page; denied receives the negation of the answer.
bool ConfirmInitKey(const TQuestionKey& key, const std::string& page, bool& denied);
// Signing count documents with the key of a session the page already holds.
bool ConfirmSign(const TQuestionKey& key, const std::string& page, int count);
// Use of the key and signing count documents, in one question.
bool ConfirmSignPreInit(const TQuestionKey& key, const std::string& page, int count);
// Key generation requested by the page of origin.
bool ConfirmGenerateKey(const std::string& origin);
// A message box on the user's screen; mrNone when no one could be shown it.
TModalResult ThreadMessageDlg(const std::string& caption, const std::string& msg, TMsgDlgType kind,
                              TMsgDlgButtons buttons);
TModalResult ThreadMessageDlg(const std::string& msg, TMsgDlgType kind, TMsgDlgButtons buttons);

}  // namespace nelvo
