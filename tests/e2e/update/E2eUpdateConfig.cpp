// The program's update settings for the black-box tests of the update: instead of the build's,
// the download server, the CA file that alone is trusted for it and the release key's public key
// come from the environment the test starts the program with. Linked only into the test copy of
// the program (nelvo-host-update-e2e); it takes the place of the build's settings, which the
// linker then leaves out.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "update/U_AutoUpdate.h"

namespace nelvo {

namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

TUpdateConfig BuildUpdateConfig() {
    TUpdateConfig config;
    config.ServerURL = Env("NELVO_E2E_UPDATE_SERVER");
    config.CAFile = Env("NELVO_E2E_UPDATE_CA_FILE");
    if (const std::string keyFile = Env("NELVO_E2E_UPDATE_PUBLIC_KEY"); !keyFile.empty()) {
        std::ifstream in(keyFile);
        std::ostringstream text;
        text << in.rdbuf();
        config.PublicKeyPEM = text.str();
    }
    return config;
}

}  // namespace nelvo
