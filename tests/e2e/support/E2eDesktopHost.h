// The fixture of the tests that meet the real program on a desktop of their own: the program
// started without --headless on a virtual X server with a window manager, a demo key store in
// its HOME, and requests posted over HTTPS in the background while a dialog holds their reply.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "support/E2eDesktop.h"
#include "support/E2eHost.h"
#include "support/E2eNet.h"
#include "support/E2eSigning.h"

namespace e2e {

class DesktopHostTest : public ::testing::Test {
protected:
    void SetUp() override;

    // Posts from the page of that origin in the background: a question holds the reply.
    std::future<std::optional<HttpReply>> PostLater(const std::string& path,
                                                    const std::string& body,
                                                    const std::string& origin = kTrustedOrigin);
    // initkey's body for the demo user's certificate.
    std::string InitKeyBody() const;

    std::unique_ptr<VirtualDesktop> desktop_;
    DemoKeys keys_;
    std::unique_ptr<RunningHost> host_;  // ends before the desktop it shows its windows on
};

}  // namespace e2e
