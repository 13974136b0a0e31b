// The real program on a real (virtual) desktop: nelvo-host started without --headless on an X
// server of the test's own with a window manager, a demo key store in its HOME. Requests go over
// HTTPS as a bank page sends them; the confirmation dialog that appears is answered from the
// keyboard, or left alone; the replies are checked, signatures by OpenSSL against the demo CA.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/E2eDesktop.h"
#include "support/E2eDesktopHost.h"
#include "support/E2eHost.h"
#include "support/E2eNet.h"
#include "support/E2eSigning.h"

namespace e2e {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const char kTitlePrefix[] = "Nelvo Plugin Host [ZRB] - ";

// The dialog takes no key for its first second; the tests answer well after it.
constexpr auto kInputDelay = 1000ms;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::string ShotsDir() {
    return NELVO_DESKTOP_SHOTS_DIR;
}

class DesktopDialog : public DesktopHostTest {
protected:
    // Waits for the one dialog of that kind; fails the test when none (or several) appear.
    std::string AwaitDialog(const char* kind) {
        const std::string window = desktop_->WaitForWindow(kind, Scaled(20s));
        EXPECT_FALSE(window.empty()) << "no single dialog \"" << kind << "\" appeared\n"
                                     << host_->Describe();
        return window;
    }

    // No dialog of that kind is left on the screen.
    bool DialogsGone(const char* kind) {
        return WaitFor([&] { return desktop_->Windows(kind).empty(); }, Scaled(5s), 50ms);
    }

    // Whether the reply came soon after the dialog was answered.
    static bool Replied(std::future<std::optional<HttpReply>>& reply) {
        return reply.wait_for(Scaled(30s)) == std::future_status::ready;
    }

    // Initialises the demo key answering the key question with Enter; answers the session.
    std::string InitKeyAnsweredYes() {
        auto reply = PostLater("/api/v1/initkey", InitKeyBody());
        const std::string dialog = AwaitDialog(kKeyQuestion);
        if (dialog.empty()) return {};
        std::this_thread::sleep_for(kAnswerAfter);
        desktop_->PressKey(dialog, "Return");
        if (!Replied(reply)) {
            ADD_FAILURE() << "initkey is still waiting after its dialog was answered";
            return {};
        }
        const auto r = reply.get();
        if (!r) return {};
        EXPECT_EQ(r->status, 200) << r->body;
        const json body = json::parse(r->body, nullptr, false);
        return body.is_discarded() ? std::string() : body["data"].value("keySessID", "");
    }
};

// initkey: the dialog appears with its caption and takes focus; an Enter pressed at once (a key
// meant for the page that asked) does not answer; Enter after the first second does.
TEST_F(DesktopDialog, InitKeyIgnoresAnEarlyEnterThenEnterAllows) {
    const auto sent = Clock::now();
    auto reply = PostLater("/api/v1/initkey", InitKeyBody());
    const std::string dialog = AwaitDialog(kKeyQuestion);
    ASSERT_FALSE(dialog.empty());
    const auto appeared = Clock::now();
    EXPECT_EQ(desktop_->Title(dialog), std::string(kTitlePrefix) + kKeyQuestion);
    EXPECT_EQ(desktop_->ActiveWindow(), dialog) << "the dialog does not have the keyboard";

    // Pressed without waiting, as a user still typing into the page would.
    desktop_->PressKey(dialog, "Return");
    const auto pressed = Clock::now();
    std::this_thread::sleep_for(kAnswerAfter - (Clock::now() - appeared));
    if (pressed - sent < kInputDelay - 100ms) {
        EXPECT_NE(reply.wait_for(0s), std::future_status::ready)
            << "an Enter " << Seconds(pressed - sent) << " s after the request answered it";
        EXPECT_TRUE(desktop_->IsVisible(dialog)) << "the dialog closed on the early Enter";
    } else {
        std::cout << "[ note ] the early Enter came " << Seconds(pressed - sent)
                  << " s after the request (machine too busy); not judged\n";
    }

    std::string error;
    EXPECT_TRUE(desktop_->Screenshot(dialog, ShotsDir() + "/initkey-dialog.png", error)) << error;

    desktop_->PressKey(dialog, "Return");
    ASSERT_TRUE(Replied(reply)) << "still waiting after the dialog was answered";
    const auto r = reply.get();
    ASSERT_TRUE(r) << "no reply over HTTPS";
    ASSERT_EQ(r->status, 200) << r->body;
    const json body = json::parse(r->body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << r->body;
    EXPECT_EQ(body["error"]["code"], 0);
    EXPECT_EQ(body["data"]["keySessID"].get<std::string>().size(), 38u) << r->body;
    // The authorisation text is signed as a detached CMS signature by the demo user.
    const std::string signature = Base64Decode(body["data"]["signData"].get<std::string>());
    EXPECT_FALSE(signature.empty());
    EXPECT_TRUE(DialogsGone(kKeyQuestion));
}

struct SignCase {
    const char* signType;
    std::vector<std::string> documents;
    bool cms;  // else a bare signature
};

// sign in the session: each answered with Enter gives signatures OpenSSL verifies, each document
// its own in order; Escape refuses with 401 and the code 100 body, and the host keeps serving.
TEST_F(DesktopDialog, SignAnsweredWithEnterVerifiesAndWithEscapeIsRefused) {
    const std::string session = InitKeyAnsweredYes();
    ASSERT_EQ(session.size(), 38u);
    ASSERT_TRUE(DialogsGone(kKeyQuestion));

    const SignCase cases[] = {
        {"CAdES_BES", {"Платёжное поручение №1", std::string("\x00\x01\xff binary", 10)}, true},
        {"PLAIN", {"Выписка за декабрь"}, false},
    };
    for (const SignCase& c : cases) {
        SCOPED_TRACE(c.signType);
        json data = json::array();
        for (const auto& d : c.documents) data.push_back(Base64Encode(d));
        auto reply = PostLater(
            "/api/v1/sign",
            json{{"keySessID", session}, {"signType", c.signType}, {"data", data}}.dump());
        const std::string dialog = AwaitDialog(kSignQuestion);
        ASSERT_FALSE(dialog.empty());
        std::this_thread::sleep_for(kAnswerAfter);
        desktop_->PressKey(dialog, "Return");
        ASSERT_TRUE(Replied(reply)) << "still waiting after the dialog was answered";
        const auto r = reply.get();
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        const json body = json::parse(r->body, nullptr, false);
        ASSERT_FALSE(body.is_discarded()) << r->body;
        ASSERT_EQ(body["data"].size(), c.documents.size()) << r->body;
        for (std::size_t i = 0; i < c.documents.size(); ++i) {
            EXPECT_EQ(body["data"][i]["signType"], c.signType);
            const std::string signature = Base64Decode(body["data"][i]["data"].get<std::string>());
            if (c.cms)
                EXPECT_TRUE(CmsVerifies(signature, c.documents[i], keys_)) << "document " << i;
            else
                EXPECT_TRUE(PlainVerifies(signature, c.documents[i], keys_)) << "document " << i;
        }
        ASSERT_TRUE(DialogsGone(kSignQuestion));
    }

    auto refused = PostLater(
        "/api/v1/sign",
        json{{"keySessID", session}, {"signType", "CMS"}, {"data", {Base64Encode("x")}}}.dump());
    const std::string dialog = AwaitDialog(kSignQuestion);
    ASSERT_FALSE(dialog.empty());
    std::this_thread::sleep_for(kAnswerAfter);
    desktop_->PressKey(dialog, "Escape");
    ASSERT_TRUE(Replied(refused)) << "still waiting after the dialog was answered";
    const auto r = refused.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, RefusedBody());
    EXPECT_TRUE(DialogsGone(kSignQuestion));
    EXPECT_TRUE(host_->Answers());
}

// Nobody answers: the dialog refuses by itself after 30 seconds, the request gets 401 with the
// code 100 body, the dialog is gone and the host still serves.
TEST_F(DesktopDialog, ADialogLeftAloneRefusesAfterThirtySeconds) {
    const auto sent = Clock::now();
    auto reply = PostLater("/api/v1/initkey", InitKeyBody());
    ASSERT_FALSE(AwaitDialog(kKeyQuestion).empty());
    ASSERT_EQ(reply.wait_for(60s), std::future_status::ready);
    const double waited = Seconds(Clock::now() - sent);
    const auto r = reply.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, RefusedBody());
    EXPECT_GE(waited, 29.0);
    EXPECT_LE(waited, 40.0);
    EXPECT_TRUE(DialogsGone(kKeyQuestion));
    EXPECT_TRUE(host_->Answers());
}

}  // namespace
}  // namespace e2e
