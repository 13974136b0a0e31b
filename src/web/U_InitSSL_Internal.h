// Pieces of the TLS module shared between its files and reachable by its tests.
#pragma once

#include "platform/PrivateFiles.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "web/U_InitSSL.h"

namespace nelvo::ssl_detail {

// Parsing of the material; raise ESSLError with OpenSSL's reason.
ossl::X509Ptr ReadCertificate(const std::string& pem);
ossl::PKeyPtr ReadPrivateKey(const std::string& pem, const std::string& passPhrase);

// Empty when the texts form a usable set (both certificates readable, the server certificate
// valid now for a TLS server under the CA, the key decrypts with the assembled pass phrase and
// belongs to the server certificate); else the reason.
std::string CheckSSLMaterial(const TsslTexts& texts);

// --- private files (owner only) -----------------------------------------------------------

// Creates the folder with mode 0700 (parents as usual), or tightens an existing one to 0700.
// Raises when the path is not a real folder of this user.
void MakePrivateFolder(const std::string& folder);
// Writes the file beside its final name with mode 0600, flushes it, then renames it into
// place, so that a reader sees the old text or the new one, never half of it.
void WritePrivateFileAtomic(const std::string& path, const std::string& text);
// Creates a new file with mode 0600 that must not exist yet; false when the name is taken.
bool CreatePrivateFile(const std::string& path, const std::string& text);
// Makes a fresh private folder under the temporary folder for this run's temporary files.
std::string MakePrivateTempFolder();
// Removes an empty folder; false when it is not empty or gone.
bool RemoveEmptyFolder(const std::string& folder);

// An exclusive lock on a lock file, held across processes until the object ends.
class TFileLock {
public:
    explicit TFileLock(const std::string& path);  // raises ESSLError when it cannot lock

private:
    platform::FileLock lock_;
};

// --- the browsers' NSS databases ----------------------------------------------------------

// One nickname for every installation's CA, so that a new CA replaces the old one.
inline constexpr const char* CaNickname = "Nelvo Plugin Host local CA";

// One NSS database a browser of this user reads.
struct TNssDatabase {
    enum TState {
        Present,   // a database in a private folder of this user: certutil may be given it
        Missing,   // Chromium is used but has no database yet (installing makes one)
        Unusable,  // something else stands there (a link, another owner, a shared folder)
    };
    std::string Folder;
    TState State = Present;
};

// The databases of the browsers under this home folder: Chromium's shared one (when it exists or
// a Chromium-family browser keeps its settings under ~/.config) and one per Firefox profile that
// has one. Looks only; never creates anything. Links among the profile folders and database files
// that are links or not this user's are reported Unusable, so that nothing planted there is read.
std::vector<TNssDatabase> FindNssDatabases(const std::string& home);

// Present when the folder and every database file in it are this user's own and nobody else's
// to write; Missing when nothing stands there or the folder holds no database.
TNssDatabase::TState NssDatabaseState(const std::string& folder);

// The trust flags ("C,,") of our nickname in a listing of `certutil -L`; none when it is not
// listed.
std::optional<std::string> CaTrustFlags(const std::string& listing);

// certutil from the absolute folders of PATH only; empty when there is none.
std::string FindCertutil();

// A certificate in DER, the form certificate stores compare; empty when it cannot be encoded.
std::string DerOf(X509* certificate);
// The CA the HTTPS listener serves with, in DER; none when the TLS files cannot be read.
std::optional<std::string> CaCertificateDer();

// --- status text ----------------------------------------------------------------------------

// The status lines for a given flag and module look-up (full path of a loaded library, empty
// when it is not loaded).
std::string FormatOpenSSLStatus(bool loaded,
                                const std::function<std::string(const std::string&)>& loadedPath);

}  // namespace nelvo::ssl_detail
