/*
 * Routes the host's confirmations and message boxes to the user-question implementation installed
 * last. Scopes push their installation onto a shared stack. Each question holds a TAsking, which
 * counts the top installation as busy, so an ending scope removes its entry and then waits on Idle
 * until that count is zero. Confirm wraps each confirmation in trace records and turns a missing
 * implementation or any exception into a refusal; ThreadMessageDlg does the same for message
 * boxes, answering mrNone.
 */
#include "questions/U_UserQuestions.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

#include "log/U_LogFile.h"
#include "settings/U_Settings.h"

namespace nelvo {

namespace {

using TInstallation = TScopedUserQuestions::TInstallation;

struct TInstalled {
    std::mutex Lock;
    std::condition_variable Idle;       // an installation's last question ended
    std::vector<TInstallation*> Stack;  // in installation order; the last one is in use
};

TInstalled& Installed() {
    static TInstalled installed;
    return installed;
}

// Holds the implementation in use for one question, so that its scope cannot end under it.
class TAsking {
public:
    // The installation is chosen and counted under the stack's lock, so its scope cannot remove it
    // in between.
    TAsking() {
        TInstalled& installed = Installed();
        std::lock_guard guard(installed.Lock);
        if (installed.Stack.empty()) return;
        Installation_ = installed.Stack.back();
        ++Installation_->Asking;
    }
    ~TAsking() {
        if (!Installation_) return;
        TInstalled& installed = Installed();
        std::lock_guard guard(installed.Lock);
        // Only the last question out wakes the waiters; the scope destructor's predicate checks
        // the count again.
        if (--Installation_->Asking == 0) installed.Idle.notify_all();
    }
    TAsking(const TAsking&) = delete;
    TAsking& operator=(const TAsking&) = delete;

    // The questions this asking goes to; none when none are installed.
    IUserQuestions* Target() const { return Installation_ ? Installation_->Questions : nullptr; }

private:
    TInstallation* Installation_ = nullptr;
};

// The common frame of every confirmation: trace records around it, and "no" for every way the
// question can fail to be answered.
template <class TAsk>
bool Confirm(const TObject* sender, const char* name, const std::string& page, TAsk&& ask) {
    HostLoger->TraceStart(sender, name);
    bool result = false;
    {
        TAsking asking;
        if (IUserQuestions* questions = asking.Target()) {
            try {
                // The lambda forwards to the matching method; an exception from it becomes a
                // logged refusal instead of reaching the caller.
                result = ask(*questions);
            } catch (const std::exception& e) {
                result = false;
                HostLoger->LogException(sender, name, e);
            } catch (...) {
                result = false;
                HostLoger->Log(sender, std::string(name) + ": unknown exception, refused", llError);
            }
        } else {
            HostLoger->Log(sender,
                           std::string(name) +
                               " refused: no user-question handler installed (page: " + page + ")",
                           llError);
        }
    }
    // TraceEnd runs after the TAsking has ended, so a waiting uninstall is not held up by logging.
    HostLoger->TraceEnd(sender, name, TVariant(result));
    return result;
}

}  // namespace

// Owner comes from CN, organisation from O and issuer from ICN; validity is NotBefore and NotAfter
// joined by " - ", with empty fields giving empty parts.
TKeyCertInfo KeyCertInfoOf(const TCertFieldsDictionary& fields) {
    return {
        .Owner = GetField(fields, "CN"),
        .Organization = GetField(fields, "O"),
        .Issuer = GetField(fields, "ICN"),
        .Valid = GetField(fields, "NotBefore") + " - " + GetField(fields, "NotAfter"),
    };
}

TScopedUserQuestions::TScopedUserQuestions(IUserQuestions& questions)
    : Installation_{.Questions = &questions} {
    TInstalled& installed = Installed();
    std::lock_guard guard(installed.Lock);
    installed.Stack.push_back(&Installation_);
}

// Takes only its own entry away, so the implementation in use is always one whose scope is still
// open; then waits until no question is inside this one any more.
TScopedUserQuestions::~TScopedUserQuestions() {
    TInstalled& installed = Installed();
    std::unique_lock guard(installed.Lock);
    auto& stack = installed.Stack;
    // Removes the entry by address wherever it sits, so scopes may end in any order.
    stack.erase(std::remove(stack.begin(), stack.end(), &Installation_), stack.end());
    // Removal comes first, so no new question can pick this installation while the destructor
    // waits for those still inside it.
    installed.Idle.wait(guard, [this] { return Installation_.Asking == 0; });
}

bool ConfirmInitKey(const TQuestionKey& key, const std::string& page, bool& denied) {
    const bool result = Confirm(key.Session, "ConfirmInitKey", page, [&](IUserQuestions& q) {
        return q.ConfirmInitKey(key.Cert, page);
    });
    // denied is true for every refusal, including a missing handler and an exception.
    denied = !result;
    return result;
}

bool ConfirmSign(const TQuestionKey& key, const std::string& page, int count) {
    return Confirm(key.Session, "ConfirmSign", page,
                   [&](IUserQuestions& q) { return q.ConfirmSign(key.Cert, page, count); });
}

bool ConfirmSignPreInit(const TQuestionKey& key, const std::string& page, int count) {
    return Confirm(key.Session, "ConfirmSignPreInit", page,
                   [&](IUserQuestions& q) { return q.ConfirmSignPreInit(key.Cert, page, count); });
}

bool ConfirmGenerateKey(const std::string& origin) {
    return Confirm(nullptr, "ConfirmGenerateKey", origin, [&](IUserQuestions& q) {
        // The implementation gets the normalised origin as host name; the page used for logging is
        // the origin as given.
        return q.ConfirmGenerateKey(origin, NormalizeDomain(origin, false));
    });
}

TModalResult ThreadMessageDlg(const std::string& caption, const std::string& msg, TMsgDlgType kind,
                              TMsgDlgButtons buttons) {
    // Held across the call, so the implementation cannot be uninstalled while its box is shown.
    TAsking asking;
    IUserQuestions* questions = asking.Target();
    if (!questions) {
        HostLoger->Log(nullptr, "Message box not shown: no user-question handler installed: " + msg,
                       llError, caption);
        return mrNone;
    }
    try {
        return questions->MessageDlg(caption, msg, kind, buttons);
    } catch (const std::exception& e) {
        HostLoger->LogException(nullptr, "ThreadMessageDlg", e);
    } catch (...) {
        HostLoger->Log(nullptr, "ThreadMessageDlg: unknown exception", llError);
    }
    // Reached only after an exception.
    return mrNone;
}

TModalResult ThreadMessageDlg(const std::string& msg, TMsgDlgType kind, TMsgDlgButtons buttons) {
    // Shows the box with an empty caption.
    return ThreadMessageDlg(std::string(), msg, kind, buttons);
}

}  // namespace nelvo
