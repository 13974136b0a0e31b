/*
 * Lets only one domain question be open at a time, all under one mutex. Confirm waits until no
 * question is open, then either reuses a recent answer or asks, with the lock released while it
 * asks. Each answer is stored numbered in order. Answers older than the cooldown are dropped on
 * every call, and Close wakes every waiting thread with a refusal.
 */
#include "ui/U_DomainQuestion.h"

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
    for (auto it = Last_.begin(); it != Last_.end();)
        it = now - it->second.At >= DomainRefusalCooldown ? Last_.erase(it) : std::next(it);
}

std::size_t TDomainQuestion::Refusals() const {
    std::size_t refused = 0;
    for (const auto& [domain, answer] : Last_) refused += answer.Yes ? 0 : 1;
    return refused;
}

bool TDomainQuestion::Confirm(const std::string& page, const std::string& domain) {
    const std::string key = NormalizeDomain(domain, false);
    std::unique_lock guard(Lock_);
    // Read before waiting: any stored answer numbered above this came from a question that was
    // asked while this thread waited.
    const std::uint64_t answeredBefore = Answered_;
    Changed_.wait(guard, [this] { return !Asking_ || Closed_; });
    if (Closed_) return false;
    const auto now = Now();
    Forget(now);
    if (const auto last = Last_.find(key); last != Last_.end()) {
        // The question this thread waited for was about the same domain: its answer is ours.
        if (last->second.Number > answeredBefore) return last->second.Yes;
        if (!last->second.Yes) {
            HostLoger->Log(this,
                           "Trusted domain question not asked, refused shortly before: " + domain,
                           llWarning, page);
            return false;
        }
    }
    if (IsKnown_ && IsKnown_(domain)) return true;  // trusted meanwhile
    // With the limit at 3, refusals of a.x, b.x and c.x within the cooldown stop d.x from being
    // asked until one of those entries ages out in Forget.
    if (const std::size_t refused = Refusals(); refused >= DomainRefusalsBeforeSilence) {
        HostLoger->Log(this,
                       fmt::format("Trusted domain question not asked, {} domains refused shortly "
                                   "before: {}",
                                   refused, domain),
                       llWarning, page);
        return false;
    }
    // Asking_ keeps other threads waiting while the lock is released, so the asking callback can
    // block on the user while Close can still take the lock.
    Asking_ = true;
    guard.unlock();
    bool yes = false;
    // If the asking callback throws, the answer counts as No and is still stored and announced, so
    // the waiting threads are released.
    try {
        yes = Ask_(DomainQuestionText(page, domain));
    } catch (const std::exception& e) {
        HostLoger->LogException(this, "ConfirmDomain", e);
    } catch (...) {
    }
    guard.lock();
    Asking_ = false;
    Last_[key] = TAnswer{yes, ++Answered_, Now()};
    Changed_.notify_all();
    return yes;
}

void TDomainQuestion::Close() {
    std::lock_guard guard(Lock_);
    Closed_ = true;
    Changed_.notify_all();
}

}  // namespace nelvo
