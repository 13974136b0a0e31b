// The current user's trusted root certificates on Windows: the "Root" system store of the
// current user, which Edge, Chrome and every other program that asks the system for a TLS check
// read. Linux has no such store (each browser keeps its own NSS database, which the web layer
// handles), so these calls exist in the Windows build only.
#pragma once

#include <string>
#include <string_view>

#include "platform/Result.h"

namespace nelvo::platform {

// The store's name as the user knows it, for messages.
std::string UserRootStoreName();

// Whether the system trusts this certificate (DER) as a root for the current user: in the user's
// store or in the machine's, which the user's store shows too.
TResult<bool> UserRootStoreHolds(std::string_view der);

// Adds the certificate (DER) to the user's store under this friendly name. Windows itself asks
// the user to confirm; a "No" fails with the system's text.
TStatus AddUserRoot(std::string_view der, const std::string& friendlyName);

// Removes every certificate of the user's own store that carries this friendly name, except the
// one equal to `keep` (DER; empty keeps none); the number removed.
TResult<int> RemoveUserRoots(const std::string& friendlyName, std::string_view keep = {});

}  // namespace nelvo::platform
