/*
 * Prepares each desktop test. It skips under ThreadSanitizer or when a desktop tool is missing.
 * Otherwise it starts the program through RunningHost with a prepare step that brings up a
 * VirtualDesktop inside the sandbox, makes the demo key store there and points DISPLAY at the new
 * server. PostLater sends a request from a background thread, so the test can answer the dialog
 * while the reply is held, and InitKeyBody builds the JSON for initkey.
 */
#include "support/E2eDesktopHost.h"

#include <nlohmann/json.hpp>

#include "support/E2eTls.h"

namespace e2e {

void DesktopHostTest::SetUp() {
    if (kThreadSanitizer) GTEST_SKIP() << "Qt is not instrumented for ThreadSanitizer";
    if (const auto missing = MissingTools(VirtualDesktop::Tools()); !missing.empty()) {
        std::string names;
        for (const auto& n : missing) names += " " + n;
        GTEST_SKIP() << "not installed:" << names << " (Debian: xvfb openbox xdotool x11-apps)";
    }
    RunningHost::Options options;
    // An empty args list starts the desktop program instead of the headless one.
    options.args = {};  // the desktop program, not --headless
    // Fills desktop_ and keys_ through the captured this. desktop_ is declared before host_, so it
    // is destroyed after the host.
    options.prepare = [this](Sandbox& box) {
        desktop_ = std::make_unique<VirtualDesktop>(box.Root() + "/x");
        keys_ = MakeDemoKeyStore(box);
        box.SetEnv("DISPLAY", desktop_->Display());
    };
    host_ = std::make_unique<RunningHost>(options);
}

std::future<std::optional<HttpReply>> DesktopHostTest::PostLater(const std::string& path,
                                                                 const std::string& body,
                                                                 const std::string& origin) {
    const int port = host_->HttpsPort();
    const std::string ca = host_->Box().CaFile();
    // Everything is captured by value, because the task runs on its own thread after this call has
    // returned. The answer is nullopt when the TLS handshake did not complete.
    return std::async(std::launch::async, [port, ca, path, body, origin] {
        const std::string request = Request(
            "POST", path,
            {std::string("Host: ") + kServiceHost + ":" + std::to_string(port), "Origin: " + origin,
             "Content-Type: application/json", "Content-Length: " + std::to_string(body.size())},
            body);
        // 90 scaled seconds leave room for a question dialog to hold the reply.
        const TlsReply reply = TlsExchange(port, ca, request, Scaled(90s));
        return reply.handshake ? ParseReply(reply.bytes) : std::nullopt;
    });
}

std::string DesktopHostTest::InitKeyBody() const {
    return nlohmann::json{
        {"X509data", keys_.userBase64}, {"signType", "CAdES_BES"}, {"authData", ""}}
        .dump();
}

}  // namespace e2e
