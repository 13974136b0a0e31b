// The question whether to trust a page's domain. Pages are hostile: an untrusted page could
// otherwise raise one question per request, bury the desktop, or hold every connection of the
// host while the user is away. So the question never holds the request that raised it (that
// request is refused at once; the page's next one passes after a "yes"), only one question is
// open at a time (requests of other unknown domains meanwhile are refused without a question),
// and a domain the user has just refused gets no question for a while.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tools/QxObject.h"

namespace nelvo {

// How long a refused domain is refused again without a question.
inline constexpr std::chrono::minutes DomainRefusalCooldown{5};
// A page can name a new host for every request (any number of subdomains of its own): after this
// many different domains refused within the cooldown, no domain is asked about until the oldest
// of those refusals has aged out.
inline constexpr std::size_t DomainRefusalsBeforeSilence = 3;
// A question whose answer has not come after this long counts as refused and makes room for the
// next one (the dialog refuses by itself after 30 s; this is the guard against a view that never
// answers).
inline constexpr std::chrono::seconds DomainQuestionStale{45};

// The text of the question; page and domain as the page sent them (shown as plain text).
std::string DomainQuestionText(const std::string& page, const std::string& domain);
// The box's caption and buttons; "Нет" is the default, so Enter refuses.
inline constexpr char DomainQuestionCaption[] = "Подтверждение";
inline constexpr char DomainQuestionYes[] = "Да";
inline constexpr char DomainQuestionNo[] = "Нет";

class TDomainQuestion : public TObject, public std::enable_shared_from_this<TDomainQuestion> {
public:
    // The user's answer to one question, true for Yes.
    using TDone = std::function<void(bool yes)>;
    // Shows the question and returns without waiting; calls done once with the answer, on any
    // thread, possibly before returning. isKnown tells whether a host is trusted by now; clock
    // is the steady clock unless a test gives one.
    using TAsk = std::function<void(const std::string& text, TDone done)>;
    using TIsKnown = std::function<bool(const std::string& host)>;
    using TClock = std::function<std::chrono::steady_clock::time_point()>;

    // Made with std::make_shared: an answer that comes after the question's end is dropped.
    TDomainQuestion(TAsk ask, TIsKnown isKnown, TClock clock = {});

    // Any thread; returns at once. Asks about the domain unless a question is open already,
    // the domain was refused shortly before, too many domains were, or it is trusted by now;
    // answer then gets the user's answer (never after Close, never when nothing was asked).
    void Request(const std::string& page, const std::string& domain, TDone answer);
    // From now on nothing is asked, and an answer still to come is dropped.
    void Close();
    // A question is open (tests).
    bool Asking() const;

private:
    std::chrono::steady_clock::time_point Now() const;
    void Forget(std::chrono::steady_clock::time_point now);  // refusals older than the cooldown
    void Finish(std::uint64_t number, bool yes);

    const TAsk Ask_;
    const TIsKnown IsKnown_;
    const TClock Clock_;
    mutable std::mutex Lock_;
    bool Closed_ = false;
    bool Asking_ = false;
    std::uint64_t Number_ = 0;  // of the question asked last
    std::string Current_;       // its normalised domain
    std::chrono::steady_clock::time_point AskedAt_{};
    TDone Answer_;                                                          // who gets its answer
    std::map<std::string, std::chrono::steady_clock::time_point> Refused_;  // normalised domain
};

}  // namespace nelvo
