// The domain question's rules, without any window: it never holds the asking request, one
// question at a time, the cooldown after a refusal, the silence after many, a view that never
// answers, and the end.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "questions/U_DomainQuestion.h"
#include "settings/SettingsTestSupport.h"

namespace nelvo {
namespace {

using namespace std::chrono_literals;

// A view that records what it shows and keeps each question open until the test answers it.
class DomainQuestionTest : public testing::Test {
protected:
    DomainQuestionTest() {
        question_ = std::make_shared<TDomainQuestion>(
            [this](const std::string& text, TDomainQuestion::TDone done) {
                shown_.push_back(text);
                open_.push_back(std::move(done));
            },
            [this](const std::string& host) { return known_.contains(host); },
            [this] { return now_; });
    }

    // Raises the question for a domain; the answer, when one comes, lands in answers_.
    void Request(const std::string& domain) {
        question_->Request("https://" + domain + "/page", domain,
                           [this, domain](bool yes) { answers_.emplace_back(domain, yes); });
    }
    void Answer(bool yes) {
        ASSERT_FALSE(open_.empty());
        auto done = open_.back();
        done(yes);
    }
    bool Logged(const std::string& part) const {
        for (const auto& record : log_.Records())
            if (record.message.find(part) != std::string::npos) return true;
        return false;
    }

    test::ScopedLogCapture log_;
    std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
    std::set<std::string> known_;
    std::vector<std::string> shown_;
    std::vector<TDomainQuestion::TDone> open_;
    std::vector<std::pair<std::string, bool>> answers_;
    std::shared_ptr<TDomainQuestion> question_;
};

TEST_F(DomainQuestionTest, AsksInTheBackgroundAndPassesTheAnswerOn) {
    Request("new.example:8443");
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0],
              "Страница \"https://new.example:8443/page\" пытается получить доступ к "
              "крипто-плагину.\r\nРазрешить и добавить домен \"new.example:8443\" в список "
              "доверенных?");
    EXPECT_TRUE(question_->Asking());
    EXPECT_TRUE(answers_.empty());  // Request returned before any answer
    Answer(true);
    EXPECT_FALSE(question_->Asking());
    EXPECT_EQ(answers_, (std::vector<std::pair<std::string, bool>>{{"new.example:8443", true}}));
    // A second answer of the same view changes nothing.
    Answer(false);
    EXPECT_EQ(answers_.size(), 1u);
}

// While one question is open, other domains get none (their requests were refused already) and
// the same domain is not asked twice; once it is answered, the next domain is asked.
TEST_F(DomainQuestionTest, OneQuestionAtATime) {
    Request("one.example");
    Request("two.example");
    Request("one.example");
    EXPECT_EQ(shown_.size(), 1u);
    EXPECT_TRUE(Logged("another question is open: two.example"));
    Answer(true);
    Request("two.example");
    EXPECT_EQ(shown_.size(), 2u);
    EXPECT_EQ(answers_.size(), 1u);
}

TEST_F(DomainQuestionTest, ARefusedDomainIsNotAskedAgainDuringTheCooldown) {
    Request("spam.example");
    Answer(false);
    now_ += DomainRefusalCooldown - 1s;
    Request("SPAM.example:444");
    EXPECT_EQ(shown_.size(), 1u);
    EXPECT_TRUE(Logged("refused shortly before: SPAM.example:444"));
    Request("other.example");  // another domain is asked
    EXPECT_EQ(shown_.size(), 2u);
    Answer(true);
    now_ += 1s;
    Request("spam.example");
    EXPECT_EQ(shown_.size(), 3u);
}

// A page that names a new host for every request: after three different domains refused within
// the cooldown nothing more is asked, until the oldest refusal has aged out.
TEST_F(DomainQuestionTest, ManyRefusedDomainsSilenceTheQuestion) {
    for (const char* domain : {"a.spam.example", "b.spam.example", "c.spam.example"}) {
        Request(domain);
        Answer(false);
        now_ += 1min;
    }
    Request("d.spam.example");
    Request("bank.other.example");
    EXPECT_EQ(shown_.size(), 3u);
    EXPECT_TRUE(Logged("3 domains refused shortly before: d.spam.example"));
    now_ += DomainRefusalCooldown - 3min;  // a.spam.example's refusal ages out
    Request("d.spam.example");
    EXPECT_EQ(shown_.size(), 4u);
}

TEST_F(DomainQuestionTest, ADomainTrustedMeanwhileIsNotAsked) {
    known_.insert("new.example");
    Request("new.example:8443");
    EXPECT_TRUE(shown_.empty());
    EXPECT_FALSE(question_->Asking());
}

// A view that never answers must not silence the question for good: after the stale time the
// question counts as refused, and its late answer is dropped.
TEST_F(DomainQuestionTest, AQuestionLeftWithoutAnswerMakesRoomAsRefused) {
    Request("lost.example");
    now_ += DomainQuestionStale - 1s;
    Request("next.example");
    EXPECT_EQ(shown_.size(), 1u);
    now_ += 1s;
    Request("next.example");
    ASSERT_EQ(shown_.size(), 2u);
    open_[0](true);  // the lost view answers at last
    EXPECT_TRUE(answers_.empty());
    Request("lost.example");
    EXPECT_EQ(shown_.size(), 2u);  // it counted as a refusal
}

// After the end nothing is asked, and an answer still to come reaches nobody: the list it
// would add to may be gone.
TEST_F(DomainQuestionTest, AfterCloseNothingIsAskedAndLateAnswersAreDropped) {
    Request("open.example");
    question_->Close();
    Answer(true);
    EXPECT_TRUE(answers_.empty());
    Request("later.example");
    EXPECT_EQ(shown_.size(), 1u);
    // The view may answer after the question object itself is gone.
    auto done = open_[0];
    question_.reset();
    done(true);
}

TEST_F(DomainQuestionTest, AViewThatCannotShowTheQuestionRefuses) {
    auto failing = std::make_shared<TDomainQuestion>(
        [](const std::string&, TDomainQuestion::TDone) { throw std::runtime_error("no display"); },
        nullptr, [this] { return now_; });
    std::optional<bool> answer;
    failing->Request("https://x.example", "x.example", [&](bool yes) { answer = yes; });
    EXPECT_EQ(answer, std::optional<bool>(false));
    EXPECT_FALSE(failing->Asking());
}

}  // namespace
}  // namespace nelvo
