// The question whether to trust a page's domain, asked on the connection thread that met the
// page. Pages are hostile: an untrusted page could otherwise raise one question per request and
// bury the desktop. So the questions come one at a time (a thread that arrives while another is
// asked waits for that answer: the same domain takes it, another domain is asked next only if
// still unknown), and a domain the user has just refused gets "no" at once for a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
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

// The text of the question; page and domain as the page sent them (shown as plain text).
std::string DomainQuestionText(const std::string& page, const std::string& domain);

class TDomainQuestion : public TObject {
public:
    // ask shows the question and answers true for Yes; isKnown tells whether a domain is
    // trusted by now; clock is the steady clock unless a test gives one.
    using TAsk = std::function<bool(const std::string& text)>;
    using TIsKnown = std::function<bool(const std::string& domain)>;
    using TClock = std::function<std::chrono::steady_clock::time_point()>;
    TDomainQuestion(TAsk ask, TIsKnown isKnown, TClock clock = {});

    // Any thread; may wait for the user. True: trust the domain.
    bool Confirm(const std::string& page, const std::string& domain);
    // From now on every question is refused at once, and the waiting ones wake.
    void Close();

private:
    struct TAnswer {
        bool Yes = false;
        std::uint64_t Number = 0;  // which question gave it
        std::chrono::steady_clock::time_point At{};
    };
    std::chrono::steady_clock::time_point Now() const;
    void Forget(std::chrono::steady_clock::time_point now);  // answers older than the cooldown
    std::size_t Refusals() const;                            // domains refused within it

    const TAsk Ask_;
    const TIsKnown IsKnown_;
    const TClock Clock_;
    std::mutex Lock_;
    std::condition_variable Changed_;
    bool Asking_ = false;
    bool Closed_ = false;
    std::uint64_t Answered_ = 0;           // questions answered so far
    std::map<std::string, TAnswer> Last_;  // the last answer per normalised domain
};

}  // namespace nelvo
