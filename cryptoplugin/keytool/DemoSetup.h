// The demo material: an authority, kept in the keytool's authority store, and a user container
// in the key store whose certificate it issued, so that a fresh installation can sign at once.
// Running it again changes nothing.
#pragma once

#include <iosfwd>

#include "keystore/KeyStore.h"

namespace nelvo::cryptoplugin::keytool {

inline constexpr const char* kDemoCaContainer = "NelvoDemoCA";
inline constexpr const char* kDemoUserContainer = "NelvoDemoUser";

// Creates what is missing; reports each step on out. Moves an authority that an earlier keytool
// left in the key store first (MoveAuthorityOutOfKeyStore).
void RunDemo(const KeyStore& store, const KeyStore& authorities, std::ostream& out);

// Earlier keytools kept the demo CA as a container of the key store, where the plugin would sign
// with its key. Moves it into the authority store; when that already holds another demo CA, the
// moved one keeps its files under "NelvoDemoCA-<serial>". The container leaves the key store only
// once its copy is in place, so nothing is lost; several runs at once move it once.
void MoveAuthorityOutOfKeyStore(const KeyStore& store, const KeyStore& authorities,
                                std::ostream& out);

}  // namespace nelvo::cryptoplugin::keytool
