// Signing through the real program, its routes and our plugin with the user's answers given by a
// script instead of a window: what the Linux build and the Windows build (started under Wine, which
// has no windows of ours yet) must do alike. OpenSSL checks each signature against the demo CA.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/E2eFiles.h"
#include "support/E2eHost.h"
#include "support/E2eNet.h"
#include "support/E2eSigning.h"

namespace e2e {
namespace {

using json = nlohmann::json;

int CountOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

struct Case {
    const char* answers;
    bool signs;
};

class ScriptedSigning : public ::testing::TestWithParam<Case> {};

// One question for a signpreinit of two documents; its answer decides, and nothing signs
// without it.
TEST_P(ScriptedSigning, TheAnswerToTheOneQuestionDecides) {
    DemoKeys keys;
    RunningHost::Options options;
    options.args = {};
    options.prepare = [&keys](Sandbox& box) {
        keys = MakeDemoKeyStore(box);
        // The program reads the settings file named after itself: the sandbox's ports and log.
        WriteFile(box.SettingsDir() + "/nelvo-host-answering.ini", ReadFile(box.IniPath()));
        box.UseProgram(AnsweringProgram());
        box.SetEnv("NELVO_E2E_ANSWERS", GetParam().answers);
    };
    RunningHost host(options);
    const std::string documents[] = {"payment order 1", std::string(70000, 'x')};
    const std::string body =
        json{{"keyInfo", {{"X509data", keys.userBase64}}},
             {"signType", "CAdES_BES"},
             {"data", {Base64Encode(documents[0]), Base64Encode(documents[1])}}}
            .dump();
    const auto reply =
        PostJson(host.HttpsPort(), host.Box().CaFile(), "/api/v1/signpreinit", body, Scaled(60s));
    ASSERT_TRUE(reply) << host.Describe();
    const std::string output = host.Process().Output();
    EXPECT_EQ(CountOf(output, "asked: signpreinit 2 with "), 1) << output;
    if (!GetParam().signs) {
        EXPECT_EQ(reply->status, 401) << reply->body;
        EXPECT_EQ(reply->body, RefusedBody());
        return;
    }
    ASSERT_EQ(reply->status, 200) << reply->body;
    const json result = json::parse(reply->body, nullptr, false);
    ASSERT_TRUE(result.is_object() && result["data"].is_array() && result["data"].size() == 2)
        << reply->body;
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(CmsVerifies(Base64Decode(result["data"][i]["data"].get<std::string>()),
                                documents[i], keys))
            << "document " << i;
}

INSTANTIATE_TEST_SUITE_P(E2e, ScriptedSigning,
                         ::testing::Values(Case{"yes", true}, Case{"no", false}),
                         [](const auto& info) {
                             return std::string(info.param.signs ? "Allowed" : "Refused");
                         });

}  // namespace
}  // namespace e2e
