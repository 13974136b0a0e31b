// Whose key question is it: the real program on a virtual desktop, the real plugin and the demo
// key store. A certificate a page makes for the user's public key never reaches a question or a
// signature; consent given to one bank page is not consent for another.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "support/E2eDesktop.h"
#include "support/E2eDesktopHost.h"
#include "support/E2eHost.h"
#include "support/E2eNet.h"
#include "support/E2eSigning.h"
#include "support/E2eTls.h"
#include "support/TestOpenSsl.h"

namespace e2e {
namespace {

using json = nlohmann::json;

// Another page of the bank, trusted like the first.
constexpr char kOtherOrigin[] = "https://online.zrb.example";

std::string NotFoundBody() {
    return ErrorBody(102, "Ключевой контейнер не найден");
}

class ConsentDesktop : public DesktopHostTest {
protected:
    // Answers every question of that kind with the key until the reply comes; the reply and how
    // many questions were answered.
    std::pair<std::optional<HttpReply>, int> AnswerUntilReplied(
        std::future<std::optional<HttpReply>>& reply, const char* kind, const char* key) {
        int answered = 0;
        while (reply.wait_for(0s) != std::future_status::ready) {
            const bool shown = WaitFor(
                [&] {
                    return !desktop_->Windows(kind).empty() ||
                           reply.wait_for(0s) == std::future_status::ready;
                },
                Scaled(20s), 50ms);
            if (!shown) break;
            const auto windows = desktop_->Windows(kind);
            if (windows.empty()) continue;
            std::this_thread::sleep_for(kAnswerAfter);
            desktop_->PressKey(windows.front(), key);
            ++answered;
            WaitFor([&] { return desktop_->Windows(kind).empty(); }, Scaled(5s), 50ms);
        }
        if (reply.wait_for(Scaled(30s)) != std::future_status::ready)
            return {std::nullopt, answered};
        return {reply.get(), answered};
    }

    std::string InitKeyBody(const std::string& certificate, const std::string& authData = "") {
        return json{{"X509data", certificate}, {"signType", "CAdES_BES"}, {"authData", authData}}
            .dump();
    }
};

// A trusted page presents a certificate of its own CA carrying the demo user's public key: the
// question would show that certificate's owner and issuer while the user's key signed. It is
// refused at once as a key container not found, with no question and no signature; the user's
// stored certificate still works, and its signature verifies.
TEST_F(ConsentDesktop, ACertificateMadeForTheUsersPublicKeyIsRefusedWithoutAQuestion) {
    const nelvo::test::X509Ptr user = nelvo::test::ReadPemCertificate(keys_.userPem);
    ASSERT_TRUE(user);
    const nelvo::test::PKeyPtr caKey = nelvo::test::NewEcKey();
    const nelvo::test::X509Ptr fakeCa =
        nelvo::test::MakeCertificate("Fake Test CA", 1, caKey.get(), nullptr, nullptr, 86400,
                                     {{NID_basic_constraints, "critical,CA:TRUE"}});
    const nelvo::test::X509Ptr forged = nelvo::test::MakeCertificate(
        "TEST KEY", 2, X509_get0_pubkey(user.get()), fakeCa.get(), caKey.get(), 86400, {});
    const std::string forgedBase64 = Base64Encode(nelvo::test::DerBytes(forged.get()));

    const std::string document = "Платёжное поручение №7";
    const std::pair<std::string, std::string> requests[] = {
        {"/api/v1/signpreinit", json{{"keyInfo", {{"X509data", forgedBase64}}},
                                     {"signType", "CAdES_BES"},
                                     {"data", {Base64Encode(document)}}}
                                    .dump()},
        {"/api/v1/initkey", InitKeyBody(forgedBase64)},
    };
    for (const auto& [path, body] : requests) {
        SCOPED_TRACE(path);
        auto reply = PostLater(path, body);
        // A question would hold the reply for 30 s.
        ASSERT_EQ(reply.wait_for(Scaled(10s)), std::future_status::ready)
            << "no answer without a question\n"
            << host_->Describe();
        const auto r = reply.get();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500) << r->body;
        EXPECT_EQ(r->body, NotFoundBody());
        EXPECT_TRUE(desktop_->Windows(kKeyQuestion).empty());
        EXPECT_TRUE(desktop_->Windows(kSignQuestion).empty());
    }

    // The certificate the container stores, as PEM: asked, signed, verified with that
    // certificate.
    auto reply = PostLater("/api/v1/signpreinit", json{{"keyInfo", {{"X509data", keys_.userPem}}},
                                                       {"signType", "CAdES_BES"},
                                                       {"data", {Base64Encode(document)}}}
                                                      .dump());
    auto [r, answered] = AnswerUntilReplied(reply, kSignQuestion, "Return");
    ASSERT_TRUE(r) << host_->Describe();
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(answered, 1);
    const json body = json::parse(r->body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << r->body;
    EXPECT_TRUE(
        CmsVerifies(Base64Decode(body["data"][0]["data"].get<std::string>()), document, keys_));
}

// The user allowed the key for one bank page. Another trusted page of the bank asks initkey with
// its own authentication bytes, then certinfo with the session: each is a question for that
// page; refused, nothing is signed or described. The first page goes on without a question.
TEST_F(ConsentDesktop, AnotherPageIsAskedForTheKeyAgain) {
    auto first = PostLater("/api/v1/initkey", InitKeyBody(keys_.userBase64));
    auto [allowed, asked] = AnswerUntilReplied(first, kKeyQuestion, "Return");
    ASSERT_TRUE(allowed) << host_->Describe();
    ASSERT_EQ(allowed->status, 200) << allowed->body;
    EXPECT_EQ(asked, 1);
    const std::string session = json::parse(allowed->body)["data"]["keySessID"].get<std::string>();

    const std::string authData = Base64Encode(std::string(100, 'R'));
    auto other =
        PostLater("/api/v1/initkey", InitKeyBody(keys_.userBase64, authData), kOtherOrigin);
    auto [refused, otherAsked] = AnswerUntilReplied(other, kKeyQuestion, "Escape");
    ASSERT_TRUE(refused) << host_->Describe();
    EXPECT_GE(otherAsked, 1) << "the other page's initkey was not asked";
    EXPECT_EQ(refused->status, 401) << refused->body;
    EXPECT_EQ(refused->body, RefusedBody());

    auto info = PostLater("/api/v1/certinfo", json{{"keySessID", session}}.dump(), kOtherOrigin);
    auto [infoReply, infoAsked] = AnswerUntilReplied(info, kKeyQuestion, "Escape");
    ASSERT_TRUE(infoReply);
    EXPECT_EQ(infoAsked, 1);
    EXPECT_EQ(infoReply->status, 401) << infoReply->body;

    auto again = PostLater("/api/v1/certinfo", json{{"keySessID", session}}.dump());
    auto [againReply, againAsked] = AnswerUntilReplied(again, kKeyQuestion, "Escape");
    ASSERT_TRUE(againReply);
    EXPECT_EQ(againAsked, 0) << "the first page's consent is still fresh";
    EXPECT_EQ(againReply->status, 200) << againReply->body;
}

}  // namespace
}  // namespace e2e
