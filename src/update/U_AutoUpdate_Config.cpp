// The update settings the build was configured with; see src/update/CMakeLists.txt.
#include "update/U_AutoUpdate.h"

#ifndef NELVO_UPDATE_SERVER
#error "the update settings must come from the build"
#endif

namespace nelvo {

namespace {

constexpr const char* ReleaseKey =
#include "U_AutoUpdate_Key.inc"
    ;

}  // namespace

TUpdateConfig BuildUpdateConfig() {
    TUpdateConfig config;
    config.ServerURL = NELVO_UPDATE_SERVER;
    config.ManifestPath = NELVO_UPDATE_MANIFEST_PATH;
    config.InstallerPath = NELVO_UPDATE_INSTALLER_PATH;
    config.CAFile = NELVO_UPDATE_CA_FILE;
    config.PublicKeyPEM = ReleaseKey;
    return config;
}

}  // namespace nelvo
