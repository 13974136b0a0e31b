// The keytool's own store for the keys of the authorities it runs (the demo CA). It lies beside
// the plugin's key store, never inside it: the plugin signs with every key of its store, and a
// page that could sign with an authority's key could issue certificates in its name.
#pragma once

#include "keystore/KeyStore.h"

namespace nelvo::cryptoplugin::keytool {

// $NELVO_AUTHORITY_STORE, else the folder "authorities" beside the key store (for the default
// store ~/.local/share/NelvoPlugin/authorities, on Windows %LOCALAPPDATA%\NelvoPlugin\authorities).
// Raises std::runtime_error when the folder is the key store, lies inside it or holds it, or when
// it exists but is not a folder of this user that only this user may write.
KeyStore OpenAuthorityStore(const KeyStore& keys);

}  // namespace nelvo::cryptoplugin::keytool
