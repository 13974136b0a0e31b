// Every number a host sends the crypto engine and the engine acts on: the engine type, the data
// types of exports and imports, and the flag bits. They are fixed by what hosts send, so the
// values here never change; the names say what each one asks for.
#pragma once

#include <string_view>

namespace nelvo::cryptoplugin {

// The one engine type this plugin implements ("sCryptoEngineType"), as a host writes it.
inline constexpr std::string_view kEngineTypeOpenSsl = "8";

// "DataType" of ExportCryptoObject: what the export produces into the current data.
enum class ExportType : int {
    KeyPair = 11,            // a new key pair and its certificate request
    Description = 14,        // a certificate's description text
    PlainSignature = 42,     // the bare signature value by the bound key
    Search = 45,             // search result blocks of the key store's certificates
    KeyAlgorithm = 50,       // a certificate's public-key algorithm identifier
    CmsSignature = 61,       // a CMS (CAdES-BES) signature by the bound key
    CmsVerification = 63,    // checks a CMS signature
    PlainVerification = 64,  // checks a bare signature
};

// "DataType" of ImportCryptoObject: what the import loads into the engine.
enum class ImportType : int {
    Signer = 11,          // the signer certificate of a verification
    Authority = 12,       // one trusted CA certificate of a verification
    KeyBinding = 13,      // binds the engine to the key of a certificate
    RevocationList = 23,  // one revocation list of a verification
};

// "Flags" bits.
inline constexpr int kSignDetached = 2;          // CMS signature: leave the content out
inline constexpr int kSignerImport = 1;          // the only flags of a signer import
inline constexpr int kVerifySignature = 1;       // verification: the signature value
inline constexpr int kVerifyChain = 2;           // verification: the chain to an imported CA
inline constexpr int kVerifyRevocation = 4;      // verification: the imported revocation lists
inline constexpr int kSearchIncludeInvalid = 1;  // search: also certificates outside validity

// The flags hosts send for a search and a verification.
inline constexpr int kSearchHostFlags = 100;

}  // namespace nelvo::cryptoplugin
