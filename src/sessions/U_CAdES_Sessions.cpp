/*
 * Keeps the key sessions of the local service: each TSession ties one stored certificate to a
 * crypto engine in the plugin and remembers, per web page, when the user last agreed to its use.
 * TSessionList registers sessions by ID and is searched by ID or by serial and issuer; InitSession
 * checks a new session, which may ask the user and sets up its engine, before registering it. A
 * TSessionCleaner thread asks the list for passes that drop engines whose window has run out,
 * sleeping until the earliest next expiry. TScopedSessionList installs the list that the free
 * functions at the end reach through Sessions().
 */
#include "sessions/U_CAdES_Sessions.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "log/U_LogFile.h"
#include "questions/U_UserQuestions.h"
#include "records/U_CAdES_JSON.h"
#include "tools/QxSysTools.h"

namespace nelvo {

namespace {

// The window as a duration: a live engine falls due at its last access plus Window, and a cleaner
// pass never schedules the next one further ahead than this.
constexpr auto Window = std::chrono::minutes(SessionWindowMinutes);
// A session whose lock is taken is looked at again this soon (its check may renew it).
constexpr auto BusyRetry = std::chrono::seconds(1);

// Data types of the session engine.
constexpr int PublicKeyAlgorithmType = 50;  // export: the certificate's key algorithm
constexpr int BindCertificateType = 13;     // import: bind the engine to the certificate's key
constexpr int SignType = 61;                // export (flags 2): every signature but PLAIN
constexpr int SignFlags = 2;
constexpr int PlainSignType = 42;  // export (flags 0): a PLAIN signature

// One row maps a certificate's public key algorithm identifier to the hash algorithm identifier
// the engine is given; HashAlgorithmFor matches the key column ignoring ASCII case.
struct THashRow {
    std::string_view KeyAlgorithm;
    std::string_view Hash;
};
constexpr THashRow HashTable[] = {
    {.KeyAlgorithm = "1.2.643.7.1.1.1.1", .Hash = "1.2.643.7.1.1.2.2"},
    {.KeyAlgorithm = "1.2.643.7.1.1.1.2", .Hash = "1.2.643.7.1.1.2.3"},
};

// Only A to Z are folded, so every other byte, UTF-8 included, must match exactly; strings of
// different lengths never match.
bool SameIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// An empty clock means the wall clock. InitSession hands the list's clock to each session it
// makes, so sessions and their list read the same time.
TSessionClock OrSystemClock(TSessionClock clock) {
    if (clock) return clock;
    return [] { return std::chrono::system_clock::now(); };
}

// The installed registry.
std::mutex InstalledLock;
// The list the free functions at the end use; set and restored only by TScopedSessionList, and
// read as a shared copy through Sessions().
std::shared_ptr<TSessionList> Installed;  // guarded by InstalledLock

}  // namespace

std::string NewSessionID() {
    return NewGuidText();
}

// Qualifies the operation with the object's class name when an object is given, so "Sign" on a
// session logs "Error in <class name>.Sign: <message>! Exit!". It only logs; the caller returns by
// itself.
void ReportExit(const std::string& operation, const std::string& message, const TObject* object) {
    const std::string where = object ? object->ClassName() + "." + operation : operation;
    HostLoger->Log(object, fmt::format("Error in {}: {}! Exit!", where, message), llError);
}

// The hash identifier of the first row whose key algorithm matches, or an empty string when none
// does, in which case InitCryptoEngine sets an empty hash parameter.
std::string HashAlgorithmFor(std::string_view publicKeyAlgorithm) {
    for (const THashRow& row : HashTable)
        if (SameIgnoringAsciiCase(row.KeyAlgorithm, publicKeyAlgorithm))
            return std::string(row.Hash);
    return {};
}

// --- TSession -------------------------------------------------------------------------------

TSession::TSession(TSessionClock clock)
    : Clock_(OrSystemClock(std::move(clock))), SessionID_(NewSessionID()) {}

// Going through Release keeps the engine's end, which talks to the plugin, outside the session's
// lock.
TSession::~TSession() {
    Release();
}

TSessionTime TSession::Now() const {
    return Clock_();
}

std::string TSession::X509() const {
    std::lock_guard guard(Lock_);
    return X509_;
}

std::optional<TSessionTime> TSession::LastAccess() const {
    std::lock_guard guard(Lock_);
    return LastAccess_;
}

bool TSession::Denied() const {
    std::lock_guard guard(Lock_);
    return Denied_;
}

std::shared_ptr<TSessionEngine> TSession::Engine() const {
    std::lock_guard guard(Slot_);
    return Engine_;
}

// Moving leaves Engine_ empty, so the caller holds whatever reference the session gave up; a
// second call returns null.
std::shared_ptr<TSessionEngine> TSession::TakeEngine() {
    std::lock_guard guard(Slot_);
    return std::move(Engine_);
}

namespace {
// Counts whole minutes between the two times, in either direction so a clock set back counts too,
// truncated. With a 15-minute window, 14 min 59 s counts as 14 and is still fresh; 15 min 0 s
// counts as 15, which is more than 14, and is too old.
bool OlderThanWindow(TSessionTime now, TSessionTime granted) {
    const auto minutes =
        std::chrono::duration_cast<std::chrono::minutes>(std::chrono::abs(now - granted));
    return minutes.count() > SessionWindowMinutes - 1;
}
}  // namespace

// Callers hold Lock_. A session never granted access has no LastAccess_ and counts as expired.
bool TSession::IsExpiredLocked(TSessionTime now) const {
    return !LastAccess_ || OlderThanWindow(now, *LastAccess_);
}

// Callers hold Lock_. Fresh only for a page with a consent time inside the window; consent given
// to one page says nothing for another.
bool TSession::IsFreshForLocked(const std::string& webPage, TSessionTime now) const {
    const auto found = Consent_.find(webPage);
    return found != Consent_.end() && !OlderThanWindow(now, found->second);
}

bool TSession::IsExpired() const {
    const TSessionTime now = Now();
    std::lock_guard guard(Lock_);
    return IsExpiredLocked(now);
}

bool TSession::CheckAccess(const std::string& webPage) {
    std::lock_guard guard(Lock_);
    return CheckAccessLocked(webPage);
}

// Callers hold Lock_. The page's consent and the engine's life are renewed with the same instant,
// and an earlier refusal is cleared.
void TSession::GrantLocked(const std::string& webPage) {
    const TSessionTime now = Now();
    Consent_[webPage] = now;
    LastAccess_ = now;
    Denied_ = false;
}

// Callers hold Lock_, and it stays taken while the user is asked; that is why the cleaner only
// try-locks a session and treats a taken lock as busy. Without a page the result is always true:
// an expired life is simply renewed.
bool TSession::CheckAccessLocked(const std::string& webPage) {
    // Consent belongs to the page the user was asked for: another page's request for the same
    // key is a question of its own. Without a page only the engine's life is renewed; no page
    // gains consent by it.
    const TSessionTime now = Now();
    if (webPage.empty() ? !IsExpiredLocked(now) : IsFreshForLocked(webPage, now)) return true;
    HostLoger->TraceStart(this, "CheckAccess", {"AWebPage"}, {webPage});
    bool result = true;
    if (webPage.empty()) {
        LastAccess_ = now;
    } else {
        // The flag starts true and Denied_ takes whatever the call leaves in it, whatever the
        // result.
        bool denied = true;
        result = ConfirmInitKey(TQuestionKey{.Session = this, .Cert = KeyCertInfoOf(CertFields)},
                                webPage, denied);
        Denied_ = denied;
        // The window counts from the answer: the question may have stood open for a while.
        if (result) GrantLocked(webPage);
    }
    HostLoger->TraceEnd(this, "CheckAccess", TVariant(result));
    return result;
}

// Takes an answer given elsewhere for a page. Nothing changes without a page or while the page's
// consent is still fresh, so a late answer neither restarts a running window nor marks it denied.
void TSession::SettleConsent(const std::string& webPage, bool agreed) {
    std::lock_guard guard(Lock_);
    if (webPage.empty() || IsFreshForLocked(webPage, Now())) return;
    if (agreed)
        GrantLocked(webPage);
    else
        Denied_ = true;
}

bool TSession::HasConsentFor(const std::string& webPage) const {
    const TSessionTime now = Now();
    std::lock_guard guard(Lock_);
    return IsFreshForLocked(webPage, now);
}

// dropped is declared before guard, so it is destroyed after guard unlocks: if this was the
// engine's last reference, the engine ends outside Lock_.
void TSession::Release() {
    std::shared_ptr<TSessionEngine> dropped;  // freed after the lock: its end talks to the plugin
    std::lock_guard guard(Lock_);
    dropped = TakeEngine();
}

// Called by the cleaner under the registry lock. Returns the engine for the caller to free once
// the session has expired; otherwise null, with busy set when Lock_ was taken elsewhere, or
// expiresAt set when a live engine has yet to expire. A session without an engine reports neither.
std::shared_ptr<TSessionEngine> TSession::ReleaseIfExpired(TSessionTime now,
                                                           std::optional<TSessionTime>& expiresAt,
                                                           bool& busy) {
    expiresAt.reset();
    busy = false;
    std::unique_lock guard(Lock_, std::try_to_lock);
    if (!guard.owns_lock()) {
        busy = true;
        return nullptr;
    }
    if (!Engine()) return nullptr;
    if (IsExpiredLocked(now)) return TakeEngine();
    // A session that has not expired has a LastAccess_, so it holds a value here.
    expiresAt = *LastAccess_ + Window;
    return nullptr;
}

// The certificate comes from the first call that brings one, and a later x509 is ignored. Access
// is checked first and only then is an engine set up, all under Lock_, so two checks on one
// session do not run set-up side by side. With no certificate at all it logs and fails.
bool TSession::CheckEngine(const std::string& webPage, const std::string& x509) {
    HostLoger->TraceStart(this, "CheckEngine");
    bool result = false;
    {
        std::lock_guard guard(Lock_);
        if (X509_.empty() && x509.empty()) {
            ReportExit("CheckEngine", "X509 is EMPTY", nullptr);
        } else {
            if (X509_.empty()) X509_ = x509;  // set once, never changed
            // An engine already in the slot is taken as ready, without running set-up again.
            if (CheckAccessLocked(webPage)) result = Engine() ? true : InitCryptoEngine();
        }
    }
    HostLoger->TraceEnd(this, "CheckEngine", TVariant(result));
    return result;
}

// Creates the engine on first use under Slot_, so concurrent callers share one; Sign uses Engine()
// instead and never creates one.
std::shared_ptr<TSessionEngine> TSession::GetEngine() {
    std::lock_guard guard(Slot_);
    if (!Engine_) Engine_ = std::make_shared<TSessionEngine>();
    return Engine_;
}

std::string TSession::GetHashAlgorithm() {
    const std::shared_ptr<TSessionEngine> engine = GetEngine();
    std::lock_guard guard(engine->Lock);
    return HashAlgorithmLocked(*engine);
}

// Callers hold engine.Lock, so the export and the read of CurrentData form one step.
// InitCryptoEngine, already holding that lock, calls this rather than GetHashAlgorithm, which
// would take it again. A failed export or read gives an empty result.
std::string TSession::HashAlgorithmLocked(TSessionEngine& engine) {
    HostLoger->TraceStart(this, "GetHashAlgorithm");
    TPluginExecutorRCP& executor = engine.Executor;
    std::string result;
    if (executor.ExportCryptoObject(PublicKeyAlgorithmType, 0, X509_, false) &&
        executor.GetProperty("CurrentData", false))
        result = HashAlgorithmFor(executor.Result());
    HostLoger->TraceEnd(this, "GetHashAlgorithm", TVariant(result));
    return result;
}

// Runs from CheckEngine under Lock_. The executor is set up in order: engine init, parameter
// clears, parameter values (the hash among them, read from the certificate), and last the import
// that binds the certificate. Only a passed import makes the result true.
bool TSession::InitCryptoEngine() {
    HostLoger->TraceStart(this, "InitCryptoEngine");
    const std::shared_ptr<TSessionEngine> engine = GetEngine();
    bool result = false;
    // A step that raises (a garbled plugin reply) is a failed set-up like any other: a half set
    // up engine kept here would be taken as ready by every later check.
    try {
        // A signer that picks the engine up meanwhile waits until it is set up.
        std::lock_guard guard(engine->Lock);
        TPluginExecutorRCP& executor = engine->Executor;
        if (!executor.InitCryptoEngine()) {
            HostLoger->Log(this, "InitCryptoEngineByType ERROR!", llError);
        } else {
            executor.ClearCryptoParams({"Crypto Provider", "User certificate file",
                                        "CA certificates dir", "Abonents cerificates dir",
                                        "CRL dir"});
            executor.SetCryptoParamValue("User UID (Common name)", GetField(CertFields, "SN"));
            executor.SetCryptoParamValue("Hash Algorithm", HashAlgorithmLocked(*engine));
            executor.SetCryptoParamValue("Key request time out", "2147483647");
            executor.SetCryptoParamValue("Last operation key time out", "2147483647");
            executor.SetCryptoParamValue("User UID Location", "SN");
            executor.SetCryptoParamValue("Container Name Location", "SYS_REF");
            executor.SetCryptoParamValue("Include signer cert in sign", "Yes");
            executor.SetCryptoParamValue("Verify certificate on sign", "No");
            if (executor.ImportCryptoObject(BindCertificateType, 0, X509_, false))
                result = true;
            else
                HostLoger->Log(this, "ImportCryptoObject ERROR!", llError);
        }
    } catch (const std::exception& e) {
        HostLoger->LogException(this, "InitCryptoEngine", e);
        result = false;
    }
    // A failed engine goes at once, so that the next check starts afresh.
    if (!result) TakeEngine();
    HostLoger->TraceEnd(this, "InitCryptoEngine", TVariant(result));
    return result;
}

// Signs only with an engine that a check has already set up; a missing engine gives an empty
// string.
std::string TSession::Sign(const std::string& signType, const std::string& data) {
    // The data is a whole document: it is copied into a record only when one is kept.
    if (HostLoger->KeepsRecords())
        HostLoger->TraceStart(this, "Sign", {"ASignType", "AData"}, {signType, data});
    // Our own reference: the cleaner may drop the session's engine while this request signs.
    const std::shared_ptr<TSessionEngine> engine = Engine();
    if (!engine) {
        ReportExit("Sign", "CryptoEngine NOT ASSIGNED", this);
        HostLoger->TraceEnd(this, "Sign", TVariant(std::string()));
        return {};
    }
    // PLAIN uses its own data type with flags 0; every other sign type uses SignType with
    // SignFlags.
    const bool plain = SignTypeOf(signType) == TsftSignType::stPLAIN;
    std::string signature;
    {
        // The export and the read of its result are one step on this engine.
        std::lock_guard guard(engine->Lock);
        engine->Executor.ExportCryptoObject(plain ? PlainSignType : SignType, plain ? 0 : SignFlags,
                                            data, true);
        engine->Executor.GetProperty("MimeCurrentData", true);
        signature = engine->Executor.Result();
    }
    std::string result;
    result.reserve(signature.size());
    // Each CR LF pair is removed whole, while a lone CR or LF stays: "AB\r\nCD\n" becomes
    // "ABCD\n".
    for (std::size_t i = 0; i < signature.size(); ++i) {
        if (signature[i] == '\r' && i + 1 < signature.size() && signature[i + 1] == '\n') {
            ++i;
            continue;
        }
        result += signature[i];
    }
    HostLoger->TraceEnd(this, "Sign", TVariant(result));
    return result;
}

// Builds the text that leads the authorisation data, ending in "Unique authorization key: " with
// subject CN, issuer ICN and serial SN filled in. Without certificate fields it logs and returns
// empty.
std::string TSession::AuthDataHeader() const {
    if (CertFields.Empty()) {
        ReportExit("AuthDataHeader", "CertificateData NOT LOADED", this);
        return {};
    }
    return fmt::format(
        "User Authorization Data. Certificate Info: SUBJECT {}, ISSUER {}, SERIALNUMBER {}. "
        "Unique authorization key: ",
        GetField(CertFields, "CN"), GetField(CertFields, "ICN"), GetField(CertFields, "SN"));
}

// --- TSessionCleaner ------------------------------------------------------------------------

TSessionCleaner::TSessionCleaner(TSessionList& list) : List_(list) {
    // The thread starts at once and runs Execute until the destructor sets Stop_; the list must
    // outlive the cleaner, which TSessionList ensures by ending its cleaner first.
    Thread_ = std::thread([this] { Execute(); });
}

// Stop_ is set under Lock_ before the notify, so a thread between its check and its wait cannot
// miss it; join waits for a running pass to finish.
TSessionCleaner::~TSessionCleaner() {
    {
        std::lock_guard guard(Lock_);
        Stop_ = true;
    }
    Wake_.notify_all();
    if (Thread_.joinable()) Thread_.join();
}

// The first pass runs at once, since next starts empty. Between passes it waits in steps of
// CleanerIdleStep and rereads the list's clock after each, so a clock that jumps ahead is noticed
// within a step. Lock_ is released during a pass so the destructor can set Stop_ meanwhile. An
// exception ends the thread for good after it is logged.
void TSessionCleaner::Execute() {
    HostLoger->TraceStart(this, "TSessionCleaner.Execute");
    try {
        std::optional<TSessionTime> next;
        std::unique_lock guard(Lock_);
        while (!Stop_) {
            const TSessionTime now = List_.Now();
            if (next && now < *next) {
                Wake_.wait_for(guard, CleanerIdleStep, [this] { return Stop_; });
                continue;
            }
            guard.unlock();
            next = List_.CleanPass(now);
            guard.lock();
        }
    } catch (const std::exception& e) {
        HostLoger->LogException(this, "TSessionCleaner.Execute", e);
    }
    HostLoger->TraceEnd(this, "TSessionCleaner.Execute");
}

// --- TSessionList ---------------------------------------------------------------------------

TSessionList::TSessionList(TSessionClock clock, bool startCleaner)
    : Clock_(OrSystemClock(std::move(clock))) {
    if (startCleaner) Cleaner_ = std::make_unique<TSessionCleaner>(*this);
}

// Joining the cleaner's thread here means no pass walks the sessions while they are destroyed.
TSessionList::~TSessionList() {
    Cleaner_.reset();  // before the sessions go
}

TSessionTime TSessionList::Now() const {
    return Clock_();
}

std::size_t TSessionList::Count() const {
    std::lock_guard guard(Lock_);
    return Sessions_.size();
}

std::shared_ptr<TSession> TSessionList::Lookup(const std::string& sessionID) const {
    std::lock_guard guard(Lock_);
    const auto found = ByID_.find(sessionID);
    return found == ByID_.end() ? nullptr : found->second;
}

namespace {

// The issuer's fields of a certificate description: "I" before each subject key.
bool SameIssuer(const TCertFieldsDictionary& a, const TCertFieldsDictionary& b) {
    static constexpr const char* Keys[] = {"ICN",  "IO",    "IOU",     "IC",     "IS", "IL",
                                           "IINN", "IOGRN", "IOGRNIP", "ISNILS", "IE"};
    for (const char* key : Keys)
        if (GetField(a, key) != GetField(b, key)) return false;
    return true;
}

}  // namespace

// The first registered session with that serial and, when issuer fields are given, the same
// issuer; a null issuerOf matches any issuer.
std::shared_ptr<TSession> TSessionList::LookupBySerial(
    const std::string& serial, const TCertFieldsDictionary* issuerOf) const {
    std::lock_guard guard(Lock_);
    for (const auto& session : Sessions_)
        if (GetField(session->CertFields, "SN") == serial &&
            (!issuerOf || SameIssuer(session->CertFields, *issuerOf)))
            return session;
    return nullptr;
}

// session keeps the lookup's result even when the check fails. The registry lock is held only
// during the lookup.
bool TSessionList::FindSession(const std::string& sessionID, const std::string& webPage,
                               std::shared_ptr<TSession>& session) {
    HostLoger->TraceStart(this, "FindSession", {"ASessionID"}, {sessionID});
    session = Lookup(sessionID);
    // The check runs outside the registry's lock: it may ask the user.
    const bool result = session && session->CheckEngine(webPage, {});
    HostLoger->TraceEnd(this, "FindSession", TVariant(result));
    return result;
}

bool TSessionList::FindSessionBySerial(const std::string& serial, const std::string& webPage,
                                       std::shared_ptr<TSession>& session) {
    return FindSessionBySerial(serial, webPage, session, nullptr);
}

bool TSessionList::FindSessionBySerial(const std::string& serial, const std::string& webPage,
                                       std::shared_ptr<TSession>& session,
                                       const TCertFieldsDictionary& issuerOf) {
    return FindSessionBySerial(serial, webPage, session, &issuerOf);
}

// Without a match the result stays false and session null, which InitSession takes as the call for
// a new session.
bool TSessionList::FindSessionBySerial(const std::string& serial, const std::string& webPage,
                                       std::shared_ptr<TSession>& session,
                                       const TCertFieldsDictionary* issuerOf) {
    HostLoger->TraceStart(this, "FindSessionBySerial", {"ASerial"}, {serial});
    session = LookupBySerial(serial, issuerOf);
    bool result = false;
    if (session)
        result = session->CheckEngine(webPage, {});
    else
        HostLoger->Log(this, "FindSessionBySerial: New Session needed!", llProgress);
    HostLoger->TraceEnd(this, "FindSessionBySerial", TVariant(result));
    return result;
}

// Without a stored certificate the caller gets an unregistered session and false. Otherwise a
// registered session with the same serial and issuer is reused if its check passes; failing that,
// the new session is checked, which may ask the user and sets up its engine, and is registered
// only after passing. A second page for a registered key thus gets the existing session, asked
// about for that page.
bool TSessionList::InitSession(const std::string& x509, const std::string& webPage,
                               std::shared_ptr<TSession>& session) {
    HostLoger->TraceStart(this, "InitSession");
    auto made = std::make_shared<TSession>(Clock_);
    // The user is shown, and the signature carries, the certificate of the key: only one that a
    // key container stores makes a session, and the session takes the stored one. A page's own
    // certificate for the user's public key would name an owner and issuer of its choosing.
    const std::string stored = StoredCertificate(x509);
    bool result = false;
    if (stored.empty()) {
        HostLoger->Log(this, "InitSession: the certificate is not stored in any key container",
                       llError);
        session = made;  // not registered, no question: the key container is not found
        HostLoger->TraceEnd(this, "InitSession", TVariant(result));
        return result;
    }
    ParseCertText(GetCertificateText(stored), made->CertFields);
    const std::string serial = GetField(made->CertFields, "SN");
    std::shared_ptr<TSession> existing;
    // A certificate without a readable serial is never matched by it: it would share the session
    // (and key) of another unreadable certificate.
    if (!serial.empty() && FindSessionBySerial(serial, webPage, existing, made->CertFields)) {
        session = existing;
        result = true;
    } else if (made->CheckEngine(webPage, stored)) {
        std::lock_guard guard(Lock_);
        Sessions_.push_back(made);
        ByID_.emplace(made->SessionID(), made);
        session = made;
        result = true;
    } else {
        session = made;  // not registered: it ends with the caller's pointer
    }
    HostLoger->TraceEnd(this, "InitSession", TVariant(result));
    return result;
}

// Starts from now plus Window, so with no live engine the next pass comes a window later; a busy
// session pulls it to one second ahead, a live one to its own expiry. Expiries at now+3 min and
// now+9 min, none busy, give now+3 min. Engines in dropped end after the registry lock is
// released.
TSessionTime TSessionList::CleanPass(TSessionTime now) {
    TSessionTime next = now + Window;
    std::vector<std::shared_ptr<TSessionEngine>> dropped;  // freed after the registry's lock
    {
        std::lock_guard guard(Lock_);
        for (const auto& session : Sessions_) {
            std::optional<TSessionTime> expiresAt;
            bool busy = false;
            // The session is only try-locked, so a pass never waits on a session whose user
            // question is open under its lock.
            if (auto engine = session->ReleaseIfExpired(now, expiresAt, busy)) {
                HostLoger->TraceMessage(this, "Releasing expired session certificate object ...",
                                        {"Session ID"}, {session->SessionID()});
                dropped.push_back(std::move(engine));
            } else if (busy) {
                next = std::min(next, now + BusyRetry);
            } else if (expiresAt) {
                next = std::min(next, *expiresAt);
            }
        }
    }
    return next;
}

// --- the installed registry -----------------------------------------------------------------

TScopedSessionList::TScopedSessionList(TSessionClock clock, bool startCleaner)
    : List_(std::make_shared<TSessionList>(std::move(clock), startCleaner)) {
    // Installs this list and remembers the one it replaced.
    std::lock_guard guard(InstalledLock);
    Previous_ = std::exchange(Installed, List_);
}

TScopedSessionList::~TScopedSessionList() {
    {
        std::lock_guard guard(InstalledLock);
        // Restores the previous list only if this one is still installed; a list installed by a
        // later scope stays.
        if (Installed == List_) Installed = std::move(Previous_);
    }
    List_.reset();  // requests still holding a session keep only that session
}

// A shared reference, or null when no list is installed; a caller keeps the list alive while using
// it.
std::shared_ptr<TSessionList> Sessions() {
    std::lock_guard guard(InstalledLock);
    return Installed;
}

namespace {
// Logs an error when no list is installed and returns null, which the callers below turn into
// false.
std::shared_ptr<TSessionList> RegistryFor(const char* operation) {
    auto list = Sessions();
    if (!list)
        HostLoger->Log(nullptr, std::string(operation) + ": no key session registry", llError);
    return list;
}
}  // namespace

bool FindSession(const std::string& sessionID, const std::string& webPage,
                 std::shared_ptr<TSession>& session) {
    // Cleared first, so a call that finds no registry leaves it null rather than holding an
    // earlier session.
    session.reset();
    auto list = RegistryFor("FindSession");
    return list && list->FindSession(sessionID, webPage, session);
}

bool FindSessionBySerial(const std::string& serial, const std::string& webPage,
                         std::shared_ptr<TSession>& session) {
    session.reset();
    auto list = RegistryFor("FindSessionBySerial");
    return list && list->FindSessionBySerial(serial, webPage, session);
}

bool InitSession(const std::string& x509, const std::string& webPage,
                 std::shared_ptr<TSession>& session) {
    session.reset();
    auto list = RegistryFor("InitSession");
    return list && list->InitSession(x509, webPage, session);
}

}  // namespace nelvo
