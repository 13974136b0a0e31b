// Key sessions: a certificate's key initialised once with the user's consent, kept with its crypto
// engine between requests, and found again by its identifier (the page's keySessID) or by the
// certificate's serial number. Consent is given per page (origin): each page that uses the key
// is asked once per window. Only a certificate a key container stores makes a session.
//
//   std::shared_ptr<TSession> session;
//   if (!FindSession(keySessID, origin, session)) ... // unknown (session empty) or denied
//   std::string signature = session->Sign(signType, data);  // raises ECryptlibError
//
// Locks, outermost first: the registry's lock (adding, looking up, each cleaner pass; never held
// while the user is asked), a session's Lock (consent and engine set-up; held while the user is
// asked), the session's engine slot (the pointer alone), an engine's own lock (one plugin
// conversation at a time on one engine instance). The registry is made at start-up by
// TScopedSessionList; without one every look-up fails.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "plugin/U_CryptLib_Parsers.h"
#include "plugin/U_Gate_CryptLib.h"
#include "tools/QxObject.h"

namespace nelvo {

using TSessionTime = std::chrono::system_clock::time_point;
using TSessionClock = std::function<TSessionTime()>;

// Consent stays fresh while fewer than this many whole minutes have passed since it was given.
inline constexpr int SessionWindowMinutes = 15;
// How long the cleaner sleeps between looks at the clock.
inline constexpr std::chrono::milliseconds CleanerIdleStep{100};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" from the system's cryptographic random source:
// identifiers are bearer tokens, so they must not be guessable. Raises when no random bytes can
// be had.
std::string NewSessionID();

// One engine instance of a session. Its lock makes an export and the read of its result one
// step, so two requests signing at once each read their own document's signature.
struct TSessionEngine {
    std::mutex Lock;
    TPluginExecutorRCP Executor;
};

class TSession : public TObject {
public:
    explicit TSession(TSessionClock clock = {});
    // Releases the engine first.
    ~TSession() override;
    TSession(const TSession&) = delete;
    TSession& operator=(const TSession&) = delete;

    const std::string& SessionID() const { return SessionID_; }
    // Filled once, before the session is registered; read-only afterwards.
    TCertFieldsDictionary CertFields;

    std::string X509() const;
    std::optional<TSessionTime> LastAccess() const;
    bool Denied() const;
    // The engine (shared: a signer keeps it alive while the cleaner drops it), or none.
    std::shared_ptr<TSessionEngine> Engine() const;

    // The consent rule, per page: a page whose consent is fresh passes; otherwise the user is
    // asked for that page. Without a page the engine's life is renewed and no page gains
    // consent. Callers hold no lock; CheckEngine is the usual road.
    bool CheckAccess(const std::string& webPage);
    // No consent of any page is fresh (the cleaner then releases the engine).
    bool IsExpired() const;
    bool HasConsentFor(const std::string& webPage) const;
    // The user's answer to a question that asked for the key and its documents together (the
    // session was found or made without a page): agreed gives the page consent for the window,
    // refused is remembered in Denied. Nothing happens to a page's fresh consent.
    void SettleConsent(const std::string& webPage, bool agreed);
    // Drops the engine under the session's lock.
    void Release();

    // Consent, then the engine, created and initialised when there is none. AX509 sets the
    // session's certificate when it has none yet.
    bool CheckEngine(const std::string& webPage, const std::string& x509);
    // The signature of AData (Base64 on one line). Raises ECryptlibError when the engine fails;
    // empty after a log record when the session has no engine.
    std::string Sign(const std::string& signType, const std::string& data);
    std::string AuthDataHeader() const;

    // Callers of these hold the session's lock (CheckEngine does); exposed for tests.
    bool InitCryptoEngine();
    std::string GetHashAlgorithm();
    std::shared_ptr<TSessionEngine> GetEngine();

    // What the cleaner does with one session: releases the engine of an expired session and
    // returns it (to be freed outside every lock), or gives the moment the session expires.
    // Never waits for a session whose lock is taken (it may be asking the user): busy is set.
    std::shared_ptr<TSessionEngine> ReleaseIfExpired(TSessionTime now,
                                                     std::optional<TSessionTime>& expiresAt,
                                                     bool& busy);

private:
    TSessionTime Now() const;
    bool CheckAccessLocked(const std::string& webPage);
    bool IsExpiredLocked(TSessionTime now) const;
    bool IsFreshForLocked(const std::string& webPage, TSessionTime now) const;
    void GrantLocked(const std::string& webPage);
    std::string HashAlgorithmLocked(TSessionEngine& engine);
    std::shared_ptr<TSessionEngine> TakeEngine();

    TSessionClock Clock_;
    std::string SessionID_;
    mutable std::mutex Lock_;  // consent and engine set-up; held while the user is asked
    std::string X509_;         // guarded by Lock_
    // The last consent of any page, or the last renewal without a page: the engine's life.
    std::optional<TSessionTime> LastAccess_;  // guarded by Lock_
    // When each page (origin) was given consent.
    std::map<std::string, TSessionTime> Consent_;  // guarded by Lock_
    bool Denied_ = false;                          // guarded by Lock_
    mutable std::mutex Slot_;                      // the engine pointer alone
    std::shared_ptr<TSessionEngine> Engine_;       // guarded by Slot_
};

class TSessionList;

// Periodically releases the engines of sessions whose consent has gone stale.
class TSessionCleaner : public TObject {
public:
    explicit TSessionCleaner(TSessionList& list);
    ~TSessionCleaner() override;  // asks the thread to stop and waits for it
    TSessionCleaner(const TSessionCleaner&) = delete;
    TSessionCleaner& operator=(const TSessionCleaner&) = delete;

private:
    void Execute();

    TSessionList& List_;
    std::mutex Lock_;
    std::condition_variable Wake_;
    bool Stop_ = false;  // guarded by Lock_
    std::thread Thread_;
};

// The registry: sessions by identifier (exact, case-sensitive), in insertion order, never
// removed while it lives. Owns the cleaner.
class TSessionList : public TObject {
public:
    explicit TSessionList(TSessionClock clock = {}, bool startCleaner = true);
    ~TSessionList() override;
    TSessionList(const TSessionList&) = delete;
    TSessionList& operator=(const TSessionList&) = delete;

    bool FindSession(const std::string& sessionID, const std::string& webPage,
                     std::shared_ptr<TSession>& session);
    bool FindSessionBySerial(const std::string& serial, const std::string& webPage,
                             std::shared_ptr<TSession>& session);
    // The same, matching only a session whose certificate has this issuer too: a serial number
    // is unique per issuer, not across issuers.
    bool FindSessionBySerial(const std::string& serial, const std::string& webPage,
                             std::shared_ptr<TSession>& session,
                             const TCertFieldsDictionary& issuerOf);
    // Finds the session of the certificate or makes one. Only a certificate that a key container
    // stores byte for byte makes or finds a session, and the session holds the stored text; any
    // other fails before anyone is asked. On false ASession may hold a session that was found or
    // made but failed its check; an unregistered one dies with the pointer.
    bool InitSession(const std::string& x509, const std::string& webPage,
                     std::shared_ptr<TSession>& session);

    std::size_t Count() const;
    TSessionTime Now() const;
    // One cleaner pass at the given moment; returns when the next pass is due.
    TSessionTime CleanPass(TSessionTime now);

private:
    std::shared_ptr<TSession> Lookup(const std::string& sessionID) const;
    bool FindSessionBySerial(const std::string& serial, const std::string& webPage,
                             std::shared_ptr<TSession>& session,
                             const TCertFieldsDictionary* issuerOf);
    std::shared_ptr<TSession> LookupBySerial(const std::string& serial,
                                             const TCertFieldsDictionary* issuerOf) const;

    TSessionClock Clock_;
    mutable std::mutex Lock_;
    std::vector<std::shared_ptr<TSession>> Sessions_;                  // guarded by Lock_
    std::unordered_map<std::string, std::shared_ptr<TSession>> ByID_;  // guarded by Lock_
    std::unique_ptr<TSessionCleaner> Cleaner_;  // last member: stops before the rest goes
};

// The process's registry while the scope lives (made at start-up, before any connection thread).
class TScopedSessionList {
public:
    explicit TScopedSessionList(TSessionClock clock = {}, bool startCleaner = true);
    ~TScopedSessionList();
    TScopedSessionList(const TScopedSessionList&) = delete;
    TScopedSessionList& operator=(const TScopedSessionList&) = delete;
    TSessionList& List() { return *List_; }

private:
    std::shared_ptr<TSessionList> List_;
    std::shared_ptr<TSessionList> Previous_;
};

// The installed registry, or none.
std::shared_ptr<TSessionList> Sessions();

// The same calls on the installed registry; false (with a log line) when there is none.
bool FindSession(const std::string& sessionID, const std::string& webPage,
                 std::shared_ptr<TSession>& session);
bool FindSessionBySerial(const std::string& serial, const std::string& webPage,
                         std::shared_ptr<TSession>& session);
bool InitSession(const std::string& x509, const std::string& webPage,
                 std::shared_ptr<TSession>& session);

// "Error in <Class.Operation or Operation>: <message>! Exit!" at error level.
void ReportExit(const std::string& operation, const std::string& message, const TObject* object);

// The "Hash Algorithm" value for a public-key algorithm identifier (ASCII case ignored);
// empty for an algorithm outside the table.
std::string HashAlgorithmFor(std::string_view publicKeyAlgorithm);

}  // namespace nelvo
