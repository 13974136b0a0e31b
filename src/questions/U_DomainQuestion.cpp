/*
 * Decides whether to raise a trust question for a page's domain and routes the user's answer back.
 * Request checks, under one lock, for a stale question, recent refusals and the silence threshold,
 * then records the open question and calls Ask_ outside the lock. The done callback it hands over
 * carries the question's number and a weak reference, so Finish ignores answers to a superseded
 * question or one whose object is gone. Close stops further questions and drops a pending answer.
 */
#include "questions/U_DomainQuestion.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include "log/U_LogFile.h"
#include "settings/U_Settings.h"

namespace nelvo {

std::string DomainQuestionText(const std::string& page, const std::string& domain) {
    return fmt::sprintf(
        "Страница \"%s\" пытается получить доступ к крипто-плагину.\r\nРазрешить и добавить "
        "домен \"%s\" в список доверенных?",
        page, domain);
}

TDomainQuestion::TDomainQuestion(TAsk ask, TIsKnown isKnown, TClock clock)
    : Ask_(std::move(ask)), IsKnown_(std::move(isKnown)), Clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point TDomainQuestion::Now() const {
    return Clock_ ? Clock_() : std::chrono::steady_clock::now();
}

void TDomainQuestion::Forget(std::chrono::steady_clock::time_point now) {
    for (auto it = Refused_.begin(); it != Refused_.end();)
        it = now - it->second >= DomainRefusalCooldown ? Refused_.erase(it) : std::next(it);
}

void TDomainQuestion::Request(const std::string& page, const std::string& domain, TDone answer) {
    // Current_ and the refusal map hold only the normalised form, so two spellings of one domain
    // share an open question and a refusal.
    const std::string key = NormalizeDomain(domain, false);
    std::unique_lock guard(Lock_);
    if (Closed_) return;
    const auto now = Now();
    // A question asked at 0 s and still unanswered at 45 s is refused at 45 s, so that domain
    // stays blocked until 5 min 45 s.
    if (Asking_ && now - AskedAt_ >= DomainQuestionStale) {
        // The view never answered: take it as a refusal and make room.
        Asking_ = false;
        Answer_ = {};
        Refused_[Current_] = now;
    }
    Forget(now);
    // A repeat request for the domain already being asked returns quietly; only requests for other
    // domains are logged.
    if (Asking_) {
        if (key != Current_)
            HostLoger->Log(this,
                           "Trusted domain question not asked, another question is open: " + domain,
                           llWarning, page);
        return;
    }
    if (Refused_.contains(key)) {
        HostLoger->Log(this, "Trusted domain question not asked, refused shortly before: " + domain,
                       llWarning, page);
        return;
    }
    if (IsKnown_ && IsKnown_(key)) return;  // trusted meanwhile: the caller's check passes
    // Counts the distinct refused domains still inside the cooldown: with three on record, a
    // fourth domain gets no question.
    if (Refused_.size() >= DomainRefusalsBeforeSilence) {
        HostLoger->Log(this,
                       fmt::format("Trusted domain question not asked, {} domains refused shortly "
                                   "before: {}",
                                   Refused_.size(), domain),
                       llWarning, page);
        return;
    }
    Asking_ = true;
    Current_ = key;
    AskedAt_ = now;
    Answer_ = std::move(answer);
    const std::uint64_t number = ++Number_;
    // Ask_ runs unlocked because it may call done before returning, and Finish takes the same
    // lock.
    guard.unlock();
    HostLoger->Log(this, "Trusted domain question asked: " + domain, llProgress, page);
    const std::weak_ptr<TDomainQuestion> self = weak_from_this();
    const TDone done = [self, number](bool yes) {
        if (const auto question = self.lock()) question->Finish(number, yes);
    };
    try {
        Ask_(DomainQuestionText(page, domain), done);
    } catch (const std::exception& e) {
        HostLoger->LogException(this, "ConfirmDomain", e);
        // A failing Ask_ counts as a No: the refusal is recorded and answer gets false.
        done(false);
    } catch (...) {
        HostLoger->Log(this, "ConfirmDomain: unknown exception, refused", llError);
        done(false);
    }
}

void TDomainQuestion::Finish(std::uint64_t number, bool yes) {
    TDone answer;
    {
        std::lock_guard guard(Lock_);
        if (!Asking_ || number != Number_) return;  // answered already, or given up as stale
        Asking_ = false;
        if (!yes) Refused_[Current_] = Now();
        // After Close the refusal is still recorded, but the caller is not told.
        if (!Closed_) answer = std::move(Answer_);
        Answer_ = {};
    }
    // The answer is called outside the lock, so it may call Request again without deadlocking.
    if (answer) answer(yes);
}

void TDomainQuestion::Close() {
    std::lock_guard guard(Lock_);
    Closed_ = true;
    Answer_ = {};
}

bool TDomainQuestion::Asking() const {
    std::lock_guard guard(Lock_);
    return Asking_;
}

}  // namespace nelvo
