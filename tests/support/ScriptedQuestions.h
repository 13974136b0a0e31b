// User questions answered from a script: answers are queued per question, every question asked is
// recorded with what it was asked with. A question with nothing queued is answered "no" (and a
// message box mrNone), as a user who never answers would.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "questions/U_UserQuestions.h"

namespace nelvo::test {

enum class TQuestion { InitKey, Sign, SignPreInit, GenerateKey, MessageDlg };

// One scripted answer: a confirmation's yes or no, a message box's result, or an exception.
struct TScriptedAnswer {
    bool Yes = false;
    TModalResult Result = mrNone;
    bool Throws = false;
};

// One question as the implementation was asked it.
struct TAskedQuestion {
    TQuestion Question{};
    TKeyCertInfo Cert{};
    std::string Page{};  // the page; for key generation the origin; for a message box the message
    int Count = 0;
    std::string HostName{};
    std::string Caption{};
    TMsgDlgType Kind = mtWarning;
    TMsgDlgButtons Buttons = 0;
};

class TScriptedQuestions : public IUserQuestions {
public:
    void Queue(TQuestion question, TScriptedAnswer answer) {
        std::lock_guard guard(lock_);
        answers_[question].push_back(answer);
    }
    void QueueYes(TQuestion question) { Queue(question, {.Yes = true}); }
    void QueueNo(TQuestion question) { Queue(question, {.Yes = false}); }

    std::vector<TAskedQuestion> Asked() const {
        std::lock_guard guard(lock_);
        return asked_;
    }

    bool ConfirmInitKey(const TKeyCertInfo& cert, const std::string& page) override {
        return Answer({.Question = TQuestion::InitKey, .Cert = cert, .Page = page}).Yes;
    }
    bool ConfirmSign(const TKeyCertInfo& cert, const std::string& page, int count) override {
        return Answer({.Question = TQuestion::Sign, .Cert = cert, .Page = page, .Count = count})
            .Yes;
    }
    bool ConfirmSignPreInit(const TKeyCertInfo& cert, const std::string& page, int count) override {
        return Answer(
                   {.Question = TQuestion::SignPreInit, .Cert = cert, .Page = page, .Count = count})
            .Yes;
    }
    bool ConfirmGenerateKey(const std::string& origin, const std::string& hostName) override {
        return Answer({.Question = TQuestion::GenerateKey, .Page = origin, .HostName = hostName})
            .Yes;
    }
    TModalResult MessageDlg(const std::string& caption, const std::string& msg, TMsgDlgType kind,
                            TMsgDlgButtons buttons) override {
        return Answer({.Question = TQuestion::MessageDlg,
                       .Page = msg,
                       .Caption = caption,
                       .Kind = kind,
                       .Buttons = buttons})
            .Result;
    }

private:
    TScriptedAnswer Answer(TAskedQuestion asked) {
        TScriptedAnswer answer;
        {
            std::lock_guard guard(lock_);
            auto& queued = answers_[asked.Question];
            if (!queued.empty()) {
                answer = queued.front();
                queued.pop_front();
            }
            asked_.push_back(std::move(asked));
        }
        if (answer.Throws) throw std::runtime_error("scripted failure");
        return answer;
    }

    mutable std::mutex lock_;
    std::map<TQuestion, std::deque<TScriptedAnswer>> answers_;
    std::vector<TAskedQuestion> asked_;
};

}  // namespace nelvo::test
