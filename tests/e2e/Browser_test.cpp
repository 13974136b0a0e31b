// The program with a real browser: a headless Chromium with a fresh profile whose NSS store
// trusts the host's CA (put there by `nelvo-host --install-ca` run with the profile's HOME). The
// host runs on a virtual desktop of the test's own, where its dialogs are answered from the
// keyboard. First the host's own test page, driven through its buttons; then a bank page of
// another origin that finds the host and signs cross-origin, preflight and all.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/E2eBankServer.h"
#include "support/E2eChromium.h"
#include "support/E2eDesktop.h"
#include "support/E2eFiles.h"
#include "support/E2eHost.h"
#include "support/E2eSigning.h"

namespace e2e {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const char kBankHost[] = "bank.example";

// A bank's page: finds the host and calls it as docs/api.md tells bank developers to, and writes
// what it got into the DOM.
const char kBankPage[] = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Bank</title></head>
<body><pre id="result"></pre>
<script>
const KEY = 'NelvoPluginHost_Port_ZRB';

async function findNelvoHost() {
  const ports = [];
  const published = parseInt(localStorage.getItem(KEY) ?? '', 10);  // old Chrome only
  if (published > 0) ports.push(published);
  for (let port = 11742; port <= 11750; ++port) if (!ports.includes(port)) ports.push(port);
  for (const port of ports) {
    const base = `https://nelvo-plugin.localhost:${port}`;
    try {
      const reply = await fetch(`${base}/api/v1/version`,
                                { signal: AbortSignal.timeout(2000) });
      const body = await reply.json();
      if (body.error?.code === 0) return base;   // body.data is the host's version
    } catch { /* nothing there, or not the host: try the next port */ }
  }
  return null;  // not installed, not running, or its CA is not trusted by this browser
}

async function nelvo(base, operation, request) {
  const reply = await fetch(`${base}/api/v1/${operation}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(request),
  });  // no time-out shorter than a minute: the user may take 30 s to answer
  const body = await reply.json();
  if (body.error?.code === 0) return body;          // success; keycontainers/rir: see below
  throw Object.assign(new Error(body.text), { status: reply.status, code: body.code });
}

async function signWithBank(certificate, documentBase64) {
  const out = {};
  try {
    const base = await findNelvoHost();
    out.base = base;
    const init = await nelvo(base, 'initkey', { X509data: certificate, authData: '' });
    out.keySessID = init.data.keySessID;
    const signed = await nelvo(base, 'sign', { keySessID: init.data.keySessID, signType: 'CMS',
                                               data: [documentBase64] });
    out.signed = signed.data;
  } catch (e) {
    out.error = String(e);
    out.status = e.status;
    out.code = e.code;
  }
  document.getElementById('result').textContent = JSON.stringify(out);
}
</script></body></html>
)html";

std::string JsString(const std::string& text) {
    return json(text).dump();
}

class Browser : public ::testing::Test {
protected:
    void SetUp() override {
        if (kThreadSanitizer) GTEST_SKIP() << "Qt is not instrumented for ThreadSanitizer";
        auto tools = VirtualDesktop::Tools();
        tools.push_back("certutil");
        auto missing = MissingTools(tools);
        if (Chromium::Program().empty()) missing.push_back("chromium");
        if (!missing.empty()) {
            std::string names;
            for (const auto& n : missing) names += " " + n;
            GTEST_SKIP() << "not installed:" << names
                         << " (Debian: xvfb openbox xdotool x11-apps libnss3-tools chromium)";
        }
        RunningHost::Options options;
        options.args = {};
        // The bank of the second case is trusted beforehand, as its customers' hosts would be.
        options.extraIni = std::string("[Server]\nDomains=www.zrb.example;") + kBankHost + "\n";
        options.prepare = [this](Sandbox& box) {
            const auto installed = box.Run({"--install-ca"});
            ASSERT_EQ(installed.code, 0) << installed.output;
            desktop_ = std::make_unique<VirtualDesktop>(box.Root() + "/x");
            keys_ = MakeDemoKeyStore(box);
            box.SetEnv("DISPLAY", desktop_->Display());
        };
        host_ = std::make_unique<RunningHost>(options);
        ASSERT_TRUE(desktop_);
    }

    void StartBrowser(const std::vector<std::string>& args = {}) {
        browser_ = std::make_unique<Chromium>(host_->Box().Root() + "/chromium",
                                              host_->Box().Environment(), args);
    }

    // Answers the one dialog of that kind with Enter once it takes keys.
    void AnswerYes(const char* kind) {
        const std::string dialog = desktop_->WaitForWindow(kind, Scaled(20s));
        ASSERT_FALSE(dialog.empty()) << "no dialog \"" << kind << "\"\n"
                                     << browser_->Diagnostics() << host_->Describe();
        std::this_thread::sleep_for(kAnswerAfter);
        desktop_->PressKey(dialog, "Return");
        ASSERT_TRUE(WaitFor([&] { return !desktop_->IsVisible(dialog); }, Scaled(5s)));
    }

    // Clicks the test page's button of that caption.
    void Click(const std::string& page, const std::string& caption) {
        ASSERT_EQ(browser_->Evaluate(page,
                                     "(() => { const b = [...document.querySelectorAll("
                                     "'button')].find(b => b.textContent === " +
                                         JsString(caption) +
                                         "); if (!b) return false; b.click(); return "
                                         "true; })()"),
                  true)
            << "no button " << caption;
    }

    // The page's status line once the request of that caption has its reply.
    std::string AwaitStatus(const std::string& page, const std::string& caption) {
        std::string status;
        WaitFor(
            [&] {
                status = browser_->Evaluate(page, "document.getElementById('status').textContent")
                             .get<std::string>();
                return status.rfind(caption + ": ", 0) == 0;
            },
            Scaled(60s), 50ms);
        return status;
    }

    std::unique_ptr<VirtualDesktop> desktop_;
    DemoKeys keys_;
    std::unique_ptr<RunningHost> host_;
    std::unique_ptr<Chromium> browser_;  // ends first
};

// The status line "<caption>: <status>\n<reply>" split.
struct Status {
    int code = 0;
    json body;
};
Status Parse(const std::string& caption, const std::string& line) {
    Status s;
    const std::size_t colon = caption.size() + 2;
    const std::size_t newline = line.find('\n');
    if (line.size() < colon || newline == std::string::npos) return s;
    s.code = std::atoi(line.substr(colon, newline - colon).c_str());
    s.body = json::parse(line.substr(newline + 1), nullptr, false);
    return s;
}

// The test page served by the host itself: version, initkey, sign and check through its own
// buttons, the two dialogs answered with Enter; each reply shown on the page and in an alert.
TEST_F(Browser, TestPageRunsVersionInitKeySignAndCheckThroughItsButtons) {
    StartBrowser();
    const std::string url = "https://" + std::string(kServiceHost) + ":" +
                            std::to_string(host_->HttpsPort()) + "/test/CAdES_COM";
    const std::string page = browser_->OpenPage(url);
    EXPECT_EQ(browser_->Evaluate(page, "document.title"), "Тест CAdES_COM [ЗРБ]");
    EXPECT_EQ(browser_->Evaluate(page, "document.getElementById('address').textContent"),
              "https://" + std::string(kServiceHost) + ":" + std::to_string(host_->HttpsPort()))
        << "the page must call the listener that served it";

    const std::string version = "GET /api/v1/version";
    Click(page, version);
    Status s = Parse(version, AwaitStatus(page, version));
    EXPECT_EQ(s.code, 200);
    EXPECT_EQ(s.body["data"], NELVO_EXPECTED_VERSION);

    // The user pastes the certificate into the initkey sample.
    browser_->Evaluate(page, "editSample('initkey', v => { v.X509data = " +
                                 JsString(keys_.userBase64) + "; }); true");
    const std::string initkey = "POST /api/v1/initkey";
    Click(page, initkey);
    AnswerYes(kKeyQuestion);
    s = Parse(initkey, AwaitStatus(page, initkey));
    ASSERT_EQ(s.code, 200) << s.body.dump();
    const std::string session = s.body["data"]["keySessID"];
    EXPECT_EQ(session.size(), 38u);
    // The page carried the session into its sign sample.
    EXPECT_EQ(browser_->Evaluate(page,
                                 "JSON.parse(document.getElementById('sign').value)"
                                 ".keySessID"),
              session);

    const std::string sign = "POST /api/v1/sign";
    Click(page, sign);
    AnswerYes(kSignQuestion);
    s = Parse(sign, AwaitStatus(page, sign));
    ASSERT_EQ(s.code, 200) << s.body.dump();
    ASSERT_EQ(s.body["data"].size(), 1u);
    EXPECT_EQ(s.body["data"][0]["signType"], "CAdES_BES");
    EXPECT_TRUE(CmsVerifies(Base64Decode(s.body["data"][0]["data"]), "Test", keys_));

    // The page put signature, document and certificate into check; the user adds the CA.
    const std::string caBase64 = [&] {
        std::string body;
        for (std::size_t at = 0; at < keys_.caPem.size();) {
            const std::size_t end = keys_.caPem.find('\n', at);
            const std::string line =
                keys_.caPem.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (line.rfind("-----", 0) != 0) body += line;
            at = end == std::string::npos ? keys_.caPem.size() : end + 1;
        }
        return body;
    }();
    browser_->Evaluate(page, "editSample('check', v => { v.certificatesCA = [" +
                                 JsString(caBase64) + "]; }); true");
    const std::string check = "POST /api/v1/check";
    Click(page, check);
    s = Parse(check, AwaitStatus(page, check));
    EXPECT_EQ(s.code, 200);
    EXPECT_EQ(s.body["error"]["code"], 0) << s.body.dump();

    // Each 200 was also shown in an alert box, in order.
    const auto alerts = browser_->Alerts();
    ASSERT_EQ(alerts.size(), 4u) << browser_->Diagnostics();
    EXPECT_EQ(json::parse(alerts[1], nullptr, false)["data"]["keySessID"], session);
    EXPECT_EQ(json::parse(alerts[3], nullptr, false), s.body);
}

// A bank page from another origin (its own HTTPS server, its certificate trusted in the same
// profile) finds the host as the API guide shows and signs through fetch: the preflight, the
// CORS lines and the dialogs all real.
TEST_F(Browser, BankPageOfAnotherOriginFindsTheHostAndSignsCrossOrigin) {
    BankServer bank(kBankHost, kBankPage);
    const std::string caFile = host_->Box().Root() + "/bank-ca.pem";
    WriteFile(caFile, bank.CaPem());
    const ToolRun trusted =
        RunTool({FindTool("certutil"), "-A", "-d", "sql:" + host_->Box().Home() + "/.pki/nssdb",
                 "-t", "C,,", "-n", "E2E Bank Test CA", "-i", caFile},
                host_->Box().Environment(), Scaled(20s));
    ASSERT_EQ(trusted.code, 0) << trusted.output;

    StartBrowser({std::string("--host-resolver-rules=MAP ") + kBankHost + " 127.0.0.1"});
    const std::string page = browser_->OpenPage(bank.Origin() + "/");
    // What the host publishes into Local Storage for browsers that read it; current Chromium
    // does not, so the test puts it where the page looks.
    browser_->Evaluate(page, "localStorage.setItem('NelvoPluginHost_Port_ZRB', '" +
                                 std::to_string(host_->HttpsPort()) + "'); true");
    const std::string document = "Договор №42";
    browser_->Evaluate(page, "signWithBank(" + JsString(keys_.userBase64) + ", " +
                                 JsString(Base64Encode(document)) + "); true");
    AnswerYes(kKeyQuestion);
    AnswerYes(kSignQuestion);

    std::string text;
    WaitFor(
        [&] {
            text = browser_->Evaluate(page, "document.getElementById('result').textContent")
                       .get<std::string>();
            return !text.empty();
        },
        Scaled(60s), 50ms);
    const json result = json::parse(text, nullptr, false);
    ASSERT_FALSE(result.is_discarded()) << text << "\n" << browser_->Diagnostics();
    ASSERT_FALSE(result.contains("error")) << text << "\n" << browser_->Diagnostics();
    EXPECT_EQ(result["base"],
              "https://" + std::string(kServiceHost) + ":" + std::to_string(host_->HttpsPort()));
    EXPECT_EQ(result["keySessID"].get<std::string>().size(), 38u);
    ASSERT_EQ(result["signed"].size(), 1u) << text;
    EXPECT_EQ(result["signed"][0]["signType"], "CMS");
    EXPECT_TRUE(CmsVerifies(Base64Decode(result["signed"][0]["data"]), document, keys_));
    EXPECT_EQ(bank.Requests().front(), "GET / HTTP/1.1");
}

}  // namespace
}  // namespace e2e
