// What a hostile page meets on a real desktop: the real program without --headless on an X
// server of the test's own, its windows answered from the keyboard. An unknown page is refused
// at once while the question waits in the background; an opaque origin or a plain http page is
// never offered to the user; trusted domains count over https only; key questions come one at a
// time and a question that comes to the front takes no key for a second.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/E2eDesktop.h"
#include "support/E2eDesktopHost.h"
#include "support/E2eFiles.h"
#include "support/E2eHost.h"
#include "support/E2eNet.h"
#include "support/E2eSigning.h"

namespace e2e {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kDomainQuestion[] = "^Подтверждение$";

class TrustOnDesktop : public DesktopHostTest {
protected:
    // A GET of the version over plain HTTP from a page of that origin: the status, -1 for none.
    int VersionFrom(const std::string& origin, std::chrono::milliseconds timeout = 10s) {
        const RawReply raw = Exchange(
            host_->HttpPort(), Request("GET", "/api/v1/version", {"Origin: " + origin}), timeout);
        const auto reply = ParseReply(raw.bytes);
        return reply ? reply->status : -1;
    }

    std::string Domains() { return ReadFile(host_->Box().IniPath()); }
};

// The request of an unknown page is answered 403 at once, not when the user has answered; the
// question comes up meanwhile and blocks nothing: a key question raised while it is open is
// answered from the keyboard, and the connections of the unknown page never hold the host.
TEST_F(TrustOnDesktop, AnUnknownPageIsRefusedAtOnceAndItsQuestionBlocksNothing) {
    const auto sent = Clock::now();
    EXPECT_EQ(VersionFrom("https://hostile1.example"), 403);
    EXPECT_LT(Clock::now() - sent, Scaled(5s)) << "the refusal waited for the question";
    const std::string box = desktop_->WaitForWindow(kDomainQuestion, Scaled(20s));
    ASSERT_FALSE(box.empty()) << host_->Describe();

    // Many more connections of the same page: each is refused at once; the trusted page is
    // served throughout.
    std::vector<std::future<int>> flood;
    for (int i = 0; i < 40; ++i)
        flood.push_back(std::async(std::launch::async,
                                   [this] { return VersionFrom("https://hostile1.example"); }));
    EXPECT_EQ(VersionFrom(kTrustedOrigin), 200);
    for (auto& f : flood) EXPECT_EQ(f.get(), 403);
    EXPECT_EQ(desktop_->Windows(kDomainQuestion).size(), 1u);

    // A key question while the domain question is open takes its Enter.
    auto reply = PostLater("/api/v1/initkey", InitKeyBody());
    const std::string dialog = desktop_->WaitForWindow(kKeyQuestion, Scaled(20s));
    ASSERT_FALSE(dialog.empty());
    std::this_thread::sleep_for(kAnswerAfter);
    desktop_->PressKey(dialog, "Return");
    ASSERT_EQ(reply.wait_for(Scaled(30s)), std::future_status::ready);
    const auto r = reply.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;

    // Enter on the domain question answers its default, No: nothing is added.
    std::this_thread::sleep_for(kAnswerAfter);
    desktop_->PressKey(box, "Return");
    EXPECT_TRUE(
        WaitFor([&] { return desktop_->Windows(kDomainQuestion).empty(); }, Scaled(5s), 50ms));
    EXPECT_EQ(VersionFrom("https://hostile1.example"), 403);
    EXPECT_EQ(Domains().find("hostile1"), std::string::npos);
}

// "Да" chosen on purpose (the focus moved to it, then Space) trusts the page from its next
// request on, and the domain is saved.
TEST_F(TrustOnDesktop, YesTrustsThePagesNextRequest) {
    EXPECT_EQ(VersionFrom("https://new.bank.example"), 403);
    const std::string box = desktop_->WaitForWindow(kDomainQuestion, Scaled(20s));
    ASSERT_FALSE(box.empty()) << host_->Describe();
    std::string error;
    EXPECT_TRUE(desktop_->Screenshot(
        box, std::string(NELVO_DESKTOP_SHOTS_DIR) + "/domain-question.png", error))
        << error;
    // The first key gives the box the keyboard, which locks it for a second like a new one.
    desktop_->PressKey(box, "shift");
    std::this_thread::sleep_for(kAnswerAfter);
    desktop_->PressKey(box, "shift+Tab");
    desktop_->PressKey(box, "space");
    EXPECT_TRUE(WaitFor([&] { return VersionFrom("https://new.bank.example") == 200; }, Scaled(10s),
                        100ms));
    EXPECT_TRUE(WaitFor([&] { return Domains().find("new.bank.example") != std::string::npos; },
                        Scaled(10s), 100ms));
}

// Pages that cannot be a bank's are refused without a question; a trusted domain counts over
// https only, on any port.
TEST_F(TrustOnDesktop, OpaqueAndPlainHttpPagesAreNeverOfferedAndHttpsAloneIsTrusted) {
    const struct {
        const char* origin;
        int status;
    } cases[] = {
        {"null", 403},
        {"file://", 403},
        {"http://evil.example", 403},
        {"https://localhost:9999", 403},
        {"http://www.zrb.example", 403},
        {"https://www.zrb.example:8443", 200},
        {"HTTPS://WWW.ZRB.EXAMPLE", 200},
    };
    for (const auto& c : cases) EXPECT_EQ(VersionFrom(c.origin), c.status) << c.origin;
    std::this_thread::sleep_for(Scaled(1s));
    EXPECT_TRUE(desktop_->Windows(kDomainQuestion).empty()) << "a question was asked";
    const std::string domains = Domains();
    for (const char* added : {"null", "evil", "localhost:9999"})
        EXPECT_EQ(domains.find(added), std::string::npos) << domains;
}

// The questions and the main window ask the window manager for neither minimise nor maximise
// (the functions of their Motif hints); a window manager that minimises a question all the same
// (openbox offers it whatever the hints say) gets it back at once: a minimised question is in no
// task bar and would be lost until it refuses by itself.
TEST_F(TrustOnDesktop, NeitherQuestionsNorTheMainWindowCanBeMinimised) {
    if (FindTool("xprop").empty()) GTEST_SKIP() << "not installed: xprop (Debian: x11-utils)";
    auto init = PostLater("/api/v1/initkey", InitKeyBody());
    const std::string dialog = desktop_->WaitForWindow(kKeyQuestion, Scaled(20s));
    ASSERT_FALSE(dialog.empty()) << host_->Describe();
    EXPECT_EQ(VersionFrom("https://other.bank.example"), 403);
    const std::string box = desktop_->WaitForWindow(kDomainQuestion, Scaled(20s));
    ASSERT_FALSE(box.empty());
    // A later start of the program shows the main window.
    host_->Box().Run({});
    const std::string main = desktop_->WaitForWindow("^Nelvo Plugin Host \\[ZRB\\]$", Scaled(20s));
    ASSERT_FALSE(main.empty());
    for (const std::string& window : {dialog, box, main}) {
        const std::string hints = desktop_->WindowManagerHints(window);
        SCOPED_TRACE(desktop_->Title(window) + "\n" + hints);
        const std::size_t at = hints.find("_MOTIF_WM_HINTS) = ");
        ASSERT_NE(at, std::string::npos);
        unsigned long flags = 0, functions = 0;
        ASSERT_EQ(
            std::sscanf(hints.c_str() + at, "_MOTIF_WM_HINTS) = %lx, %lx", &flags, &functions), 2);
        constexpr unsigned long kFunctions = 1, kAll = 1, kMinimize = 8, kMaximize = 16,
                                kClose = 32;
        EXPECT_TRUE(flags & kFunctions);
        EXPECT_FALSE(functions & (kAll | kMinimize | kMaximize));
        EXPECT_TRUE(functions & kClose);
    }
    for (const std::string& question : {dialog, box}) {
        desktop_->Minimise(question);
        EXPECT_TRUE(WaitFor([&] { return desktop_->IsVisible(question); }, Scaled(5s), 50ms))
            << desktop_->Title(question) << " stayed minimised";
    }
    std::this_thread::sleep_for(kAnswerAfter);
    desktop_->PressKey(dialog, "Escape");
    desktop_->PressKey(box, "Escape");
    EXPECT_EQ(init.wait_for(Scaled(30s)), std::future_status::ready);
}

// Two signatures asked for 0.1 s apart: one dialog at a time; the second appears only when the
// first is answered and takes no key for its first second, so an Enter meant for the first
// one (or pressed twice) never signs the second unseen.
TEST_F(TrustOnDesktop, KeyQuestionsComeOneAtATime) {
    auto init = PostLater("/api/v1/initkey", InitKeyBody());
    std::string dialog = desktop_->WaitForWindow(kKeyQuestion, Scaled(20s));
    ASSERT_FALSE(dialog.empty()) << host_->Describe();
    std::this_thread::sleep_for(kAnswerAfter);
    desktop_->PressKey(dialog, "Return");
    ASSERT_EQ(init.wait_for(Scaled(30s)), std::future_status::ready);
    const auto initReply = init.get();
    ASSERT_TRUE(initReply && initReply->status == 200);
    const std::string session =
        json::parse(initReply->body)["data"].value("keySessID", std::string());

    const auto signBody = [&](const std::string& text) {
        return json{{"keySessID", session},
                    {"signType", "CAdES_BES"},
                    {"data", json::array({Base64Encode(text)})}}
            .dump();
    };
    auto first = PostLater("/api/v1/sign", signBody("first"));
    std::this_thread::sleep_for(100ms);
    auto second = PostLater("/api/v1/sign", signBody("second"));
    dialog = desktop_->WaitForWindow(kSignQuestion, Scaled(20s));
    ASSERT_FALSE(dialog.empty());
    std::this_thread::sleep_for(kAnswerAfter);
    EXPECT_EQ(desktop_->Windows(kSignQuestion).size(), 1u) << "two key questions on screen";
    desktop_->PressKey(dialog, "Return");
    ASSERT_EQ(first.wait_for(Scaled(30s)), std::future_status::ready);
    const std::string next = desktop_->WaitForWindow(kSignQuestion, Scaled(20s));
    ASSERT_FALSE(next.empty());
    desktop_->PressKey(next, "Return");  // at once: the second dialog has not been seen yet
    std::this_thread::sleep_for(kAnswerAfter);
    EXPECT_NE(second.wait_for(0s), std::future_status::ready) << "signed without being seen";
    desktop_->PressKey(next, "Escape");
    ASSERT_EQ(second.wait_for(Scaled(30s)), std::future_status::ready);
    const auto r = second.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << r->body;
}

}  // namespace
}  // namespace e2e
