// The signing API as a bank page uses it: the host's web service runs here with real listeners on
// loopback ports (HTTP and HTTPS), our reference plugin loaded, a demo key store made for the run
// by nelvo-keytool, the key-session registry installed and the user's answers scripted. Every
// signature the host hands out is checked by OpenSSL directly, against the demo CA, so a
// signature that only our own plugin would accept does not pass.
//
// NELVO_API_TRANSCRIPT=<file> appends every exchange (request and reply as sent on the wire) to
// the file, with long Base64 runs shortened; docs/api.md quotes it.
#include <iconv.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/QxLibUtils.h"
#include "plugin/U_PluginBinding.h"
#include "plugin/U_PluginTransport.h"
#include "routes/U_CAdES_API.h"
#include "routes/U_WebServer_Service.h"
#include "sessions/U_CAdES_Sessions.h"
#include "settings/U_Settings.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"
#include "support/ScriptedQuestions.h"
#include "support/TempDir.h"
#include "support/TestOpenSsl.h"
#include "tools/QxSysTools.h"
#include "update/U_AutoUpdate.h"
#include "web/U_InitSSL.h"
#include "web/U_WebServer.h"
#include "web/U_WebServer_Host.h"
#include "web/U_WebServer_Routes.h"

namespace nelvo::test {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A page of a bank domain the host trusts out of the box.
const std::string kPage = "https://www.zrb.example";
// The host part of kPage. A question's HostName is compared with it.
const std::string kPageHost = "www.zrb.example";
// The owner name expected in the demo user certificate. Questions, certinfo, findcertificates and
// AuthHeader all compare with it.
const std::string kDemoUserCN = "Иванов Иван Иванович";
const std::string kDemoCaCN = "Nelvo Demo CA";

// --- OpenSSL helpers -------------------------------------------------------------------------

std::string Bytes(const std::string& base64) {
    // Turns a Base64 field of a reply back into raw bytes, the form OpenSSL checks.
    return DecodeBase64Text(base64, true);
}

// The serial number as the uppercase hex that BN_bn2hex writes. It is compared with certinfo's
// serialNumber and embedded in AuthHeader. The temporary BIGNUM and the hex string are freed
// before returning.
std::string SerialHex(X509* certificate) {
    BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
    char* hex = BN_bn2hex(number);
    std::string text(hex);
    OPENSSL_free(hex);
    BN_free(number);
    return text;
}

// Two uppercase hex digits per byte of the subject key identifier. The result is empty when the
// certificate carries none, because the null check stops the loop. findcertificates receives it as
// an issuer SKI.
std::string SubjectKeyIdHex(X509* certificate) {
    const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(certificate);
    std::string hex;
    for (int i = 0; id && i < ASN1_STRING_length(id); ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", ASN1_STRING_get0_data(id)[i]);
        hex += pair;
    }
    return hex;
}

// "2025-12-09T14:05:33.000+0000", the form certificate descriptions give dates in.
std::string IsoTime(const ASN1_TIME* time) {
    // Zero-initialised so any fields ASN1_TIME_to_tm leaves alone stay zero. The text is in UTC
    // with ".000" milliseconds and "+0000", the form validFrom and validUntil are compared in.
    std::tm parts{};
    ASN1_TIME_to_tm(time, &parts);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000+0000", &parts);
    return text;
}

// The UTF-8 text in the Windows-1251 code page, converted by the C library, not by the host.
std::string ToCp1251(const std::string& utf8) {
    // The conversion is done here independently, so AuthHeader does not depend on the host's own
    // conversion.
    iconv_t convert = iconv_open("WINDOWS-1251", "UTF-8");
    // The marker strings returned on failure never match any signed bytes, so a missing converter
    // makes the signature checks fail rather than pass.
    if (convert == reinterpret_cast<iconv_t>(-1)) return "<no iconv>";
    // An output buffer as long as the input is enough. Each UTF-8 character takes at least one
    // byte and becomes at most one byte in this single-byte code page.
    std::string in = utf8, out(utf8.size(), '\0');
    char* from = in.data();
    char* to = out.data();
    std::size_t left = in.size(), room = out.size();
    const std::size_t done = iconv(convert, &from, &left, &to, &room);
    iconv_close(convert);
    if (done == static_cast<std::size_t>(-1)) return "<not convertible>";
    // iconv counts room down as it writes, so size minus room is the number of converted bytes.
    out.resize(out.size() - room);
    return out;
}

// Signatures are checked by OpenSSL itself, not by our plugin.
::testing::AssertionResult Verified(const std::string& problem) {
    // The helpers report problems as text, and an empty text means OpenSSL accepted the signature.
    if (problem.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << problem;
}

::testing::AssertionResult CmsVerifies(const std::string& signature, const std::string& content,
                                       X509* ca, X509* signer) {
    return Verified(CmsSignatureProblem(signature, content, ca, signer));
}

::testing::AssertionResult PlainVerifies(const std::string& signature, const std::string& content,
                                         X509* signer) {
    return Verified(PlainSignatureProblem(signature, content, signer));
}

// --- the demo key store ----------------------------------------------------------------------

struct DemoPki {
    std::string caPem;
    std::string userPem;
    // The two PEM texts parsed, owned by X509Ptr. Ca() and User() hand out these pointers for the
    // whole suite.
    X509Ptr ca;
    X509Ptr user;
    std::string userBase64;  // the DER form as a page sends it
};

// What runs a command line and gives its exit code and output.
struct ToolRun {
    // The code stays -1 when the pipe cannot be opened or the tool did not exit normally.
    int code = -1;
    std::string output;
};
ToolRun RunTool(const std::string& arguments) {
    // The tool path is single-quoted so spaces survive the shell. Standard error is merged so the
    // tool's messages reach the assertion output.
    const std::string command = std::string("'") + NELVO_KEYTOOL_FILE + "' " + arguments + " 2>&1";
    ToolRun run;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        // The loop ends when fread returns 0, at the end of the tool's output.
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            run.output.append(buffer, n);
        const int status = ::pclose(pipe);
        run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return run;
}

// --- the wire --------------------------------------------------------------------------------

struct Reply {
    int status = 0;
    std::vector<std::string> headers;
    std::string body;
    // The unparsed reply is kept whole for failure messages and for the transcript.
    std::string raw;

    // Parsing does not throw. A body that is not JSON gives a discarded value, which the callers
    // test with is_discarded.
    json Json() const { return json::parse(body, nullptr, false); }
    // Matches one whole header line exactly, name, spacing and value included.
    bool HasHeader(const std::string& line) const {
        return std::find(headers.begin(), headers.end(), line) != headers.end();
    }
};

Reply ParseReply(const std::string& raw) {
    Reply reply;
    reply.raw = raw;
    const std::size_t end = raw.find("\r\n\r\n");
    // Anything that is not an HTTP/1.0 reply with a complete header block keeps status 0 and an
    // empty body. This covers the "(no connection)" notes from TlsExchange, so Succeeded then
    // fails and shows raw.
    if (raw.rfind("HTTP/1.0 ", 0) != 0 || end == std::string::npos) return reply;
    std::size_t at = raw.find("\r\n");
    // The status starts after the 9-character "HTTP/1.0 ". For "HTTP/1.0 200 OK", atoi reads "200
    // OK" and stops at the space, giving 200.
    reply.status = std::atoi(raw.substr(9, at - 9).c_str());
    // at always sits on a CRLF, and each header runs from just after it to the next one. The last
    // header ends at end itself, which stops the loop.
    while (at < end) {
        const std::size_t next = raw.find("\r\n", at + 2);
        reply.headers.push_back(raw.substr(at + 2, next - at - 2));
        at = next;
    }
    // The body is everything after the blank line; no Content-Length is consulted.
    reply.body = raw.substr(end + 4);
    return reply;
}

// As a browser reaches the HTTPS listener: under the service host name, trusting the host's CA
// and checking the name in the certificate.
std::string TlsExchange(std::int32_t port, const std::string& caPem, const std::string& request) {
    SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
    // With no verify callback, a certificate that does not chain to the host's CA fails the
    // handshake.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    X509Ptr ca = ReadPemCertificate(caPem);
    if (!ca) return "(no CA)";
    X509_STORE_add_cert(SSL_CTX_get_cert_store(context.get()), ca.get());
    SslPtr ssl(SSL_new(context.get()));
    // SNI and the name check both use the service host name, as a browser would. A certificate
    // issued for another name fails here as well.
    SSL_set_tlsext_host_name(ssl.get(), ServiceHostName);
    SSL_set1_host(ssl.get(), ServiceHostName);
    const platform::TSocket socket = ConnectLoopback(port);
    if (!socket.Valid()) return "(no connection)";
    // A receive timeout keeps a listener that never closes from hanging the test.
    SetReceiveTimeout(socket.Handle(), std::chrono::seconds(20));
    SSL_set_fd(ssl.get(), static_cast<int>(socket.Handle()));
    std::string received;
    // The reply is read until SSL_read returns 0 or less, which is when the server closes or the
    // timeout expires.
    if (SSL_connect(ssl.get()) != 1) {
        received = "(handshake failed: " + OpenSslErrors() + ")";
    } else {
        SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
        char buffer[4096];
        int n;
        while ((n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0) received.append(buffer, n);
    }
    // Clears OpenSSL's per-thread error queue so leftovers do not show up in later OpenSSL checks
    // made on the same thread.
    ERR_clear_error();
    ssl.reset();
    return received;
}

// Base64 runs longer than this are shortened in the transcript.
constexpr std::size_t kShortenAbove = 64;

std::string Shortened(const std::string& text) {
    // Matches runs of 65 or more Base64 characters. A slash may come escaped as "\/", so JSON
    // escaping does not split a run.
    static const std::regex run("(?:[A-Za-z0-9+=]|\\\\?/){65,}");
    std::string out;
    auto last = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), run), end; it != end; ++it) {
        const std::string match = it->str();
        out.append(last, text.cbegin() + it->position());
        // A run of 100 characters becomes its first 24 characters, "…", and its last 8, leaving 33
        // characters.
        out += match.size() > kShortenAbove
                   ? match.substr(0, 24) + "…" + match.substr(match.size() - 8)
                   : match;
        // last moves past each match so the text between matches is copied unchanged.
        last = text.cbegin() + it->position() + it->length();
    }
    out.append(last, text.cend());
    return out;
}

// The exchanges of the run, when asked for.
class Transcript {
public:
    static void Write(const std::string& title, const std::string& request, const Reply& reply) {
        const char* file = std::getenv("NELVO_API_TRANSCRIPT");
        // Writing is skipped unless the variable names a file, so ordinary runs write nothing.
        if (!file || !*file) return;
        // A single lock for all callers, so exchanges from different threads do not interleave in
        // the file.
        static std::mutex lock;
        std::lock_guard guard(lock);
        // The file is opened in append mode for each exchange, so the exchanges of a whole run,
        // across tests, accumulate in it.
        std::ofstream out(file, std::ios::app | std::ios::binary);
        out << "### " << title << "\n\n```http\n"
            << Shortened(request) << "\n```\n\n```http\n"
            << Shortened(reply.raw) << "\n```\n\n";
    }
};

// --- the host in small -----------------------------------------------------------------------

class TWebHost : public IWebServiceHost {
public:
    TWebHost() { Domains.SetText(BuiltInDomainText); }
    TDomainList& TrustedDomains() override { return Domains; }
    // The ports are read through atomics. SetUp stores them only after both listeners have bound.
    TServicePorts ServicePorts() const override { return {HttpPort.load(), HttpsPort.load()}; }
    std::string ServerName() const override { return "nelvo-host/3.0.0.1"; }
    void RequestProgramEnd() override {}

    TDomainListPlus Domains;
    std::atomic<std::int32_t> HttpPort{0};
    std::atomic<std::int32_t> HttpsPort{0};
};

// A clock the test moves on by hand, read from the cleaner's thread too.
struct FakeClock {
    // Shifts real time by whole seconds. An atomic because the session cleaner's thread reads it
    // while the test advances it.
    std::atomic<std::int64_t> offsetSeconds{0};
    TSessionTime Now() const {
        return std::chrono::system_clock::now() + std::chrono::seconds(offsetSeconds.load());
    }
    TSessionClock Fn() {
        // The callable captures this, so the FakeClock must outlive the session list built from
        // it. TearDown resets sessions_ before the fixture itself goes away.
        return [this] { return Now(); };
    }
};

// The library manager looks for the plugin in our build folder while the object lives.
class TSearchPaths {
public:
    // The old paths are captured in the initialiser, before the body replaces them, and the
    // destructor puts them back. Copying is deleted so the restore happens only once.
    explicit TSearchPaths(TPathList paths) : old_(LibManager().SearchPaths()) {
        LibManager().SetSearchPaths(std::move(paths));
    }
    ~TSearchPaths() { LibManager().SetSearchPaths(old_); }
    TSearchPaths(const TSearchPaths&) = delete;
    TSearchPaths& operator=(const TSearchPaths&) = delete;

private:
    TPathList old_;
};

enum class Via { Http, Https };

class ApiEndToEnd : public ::testing::Test {
protected:
    // One key store, authority store and TLS material for all tests of the run: making an RSA
    // key and the TLS material is the slow part.
    static void SetUpTestSuite() {
        // The suite's temporary folder and four subfolders. The keytool, the plugin and the TLS
        // material are all pointed into them.
        folder_ = new TempDir;
        for (const char* name : {"keys", "authorities", "config", "tmp"})
            ::mkdir((*folder_ / name).c_str(), 0700);
        // The plugin, nelvo-keytool (a child, which inherits them) and the TLS material read
        // these.
        environment_ = new std::vector<std::unique_ptr<ScopedEnv>>;
        // These are set before the keytool runs, so the child process sees the same store folders
        // as the plugin.
        for (const auto& [name, folder] :
             {std::pair{"NELVO_KEYSTORE", "keys"},
              std::pair{"NELVO_AUTHORITY_STORE", "authorities"},
              std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"TMPDIR", "tmp"}})
            environment_->push_back(std::make_unique<ScopedEnv>(name, (*folder_ / folder).c_str()));

        // The "demo" command makes the demo CA and user in the key store. The user certificate is
        // read from keys/NelvoDemoUser below.
        const ToolRun demo = RunTool("demo");
        ASSERT_EQ(demo.code, 0) << demo.output;
        // Exports the CA certificate to ca.pem, the file the OpenSSL checks trust.
        const ToolRun exported = RunTool("export-ca '" + (*folder_ / "ca.pem") + "'");
        ASSERT_EQ(exported.code, 0) << exported.output;

        pki_ = new DemoPki;
        pki_->caPem = ReadFile(*folder_ / "ca.pem");
        pki_->userPem = ReadFile(*folder_ / "keys/NelvoDemoUser/certificate.pem");
        pki_->ca = ReadPemCertificate(pki_->caPem);
        pki_->user = ReadPemCertificate(pki_->userPem);
        // A failed ASSERT in SetUpTestSuite only leaves the function. SetUp catches the unfinished
        // state through the null check on pki_.
        ASSERT_TRUE(pki_->ca && pki_->user);
        // The DER certificate in Base64, as X509data, certificate and body fields carry it.
        pki_->userBase64 = EncodeBase64(DerBytes(pki_->user.get()));

        const TResult<TsslTexts> loaded = LoadSSLResources();
        ASSERT_TRUE(loaded) << loaded.Error();
        const TsslTexts texts = loaded ? *loaded : TsslTexts{};
        // Only the CA text of the host's TLS material is kept. TlsExchange trusts it to reach the
        // HTTPS listener.
        tlsCaPem_ = new std::string(texts[static_cast<int>(TsslResource::sslCertCA)]);
    }
    static void TearDownTestSuite() {
        // Deleted in the reverse of creation order, environment before folder, and each pointer is
        // cleared afterwards.
        delete tlsCaPem_;
        delete pki_;
        delete environment_;
        delete folder_;
        environment_ = nullptr;
        tlsCaPem_ = nullptr;
        pki_ = nullptr;
        folder_ = nullptr;
    }

    // The program's set-up, in its order: the questions and the key sessions before any
    // connection thread, the routes, the plugin, then the listeners.
    void SetUp() override {
        // Stops each test early when SetUpTestSuite did not finish its key store.
        ASSERT_NE(pki_, nullptr) << "the demo key store could not be made";
        // Every test starts with no update running. The refusal test switches this on for a single
        // request.
        UpdateInProgress = false;
        // The hook may run outside the test's own flow, so notices_ is appended under noticeLock_.
        SetUpdateNoticeHook([this](const TUpdateNotice& notice) {
            std::lock_guard guard(noticeLock_);
            notices_.push_back(notice);
        });
        questionsInstall_.emplace(questions_);
        // The session list reads time from clock_, which lets a test age the consent without
        // waiting.
        sessions_.emplace(clock_.Fn());
        server_.emplace();
        hostInstall_.emplace(*server_, host_);
        RegisterWebServerRoutes(*server_);
        RegisterApiRoutes(*server_);
        RegisterServiceRoutes(*server_);
        // The search paths must be in place before LoadPlugin, so the plugin is found in the build
        // folder.
        paths_.emplace(TPathList{NELVO_REAL_PLUGIN_DIR});
        ASSERT_TRUE(binding_.LoadPlugin());
        transport_.emplace(binding_);
        TDaemonSettings http, https;
        // Port 0 lets the system pick free ports. The ports actually bound are read back
        // afterwards.
        http.SetPort(0);
        https.SetPort(0);
        http_.emplace(*server_, http, nullptr);
        https_.emplace(*server_, https, nullptr);
        ASSERT_TRUE(http_->IsListening() && https_->IsListening());
        // The host reports the bound ports through ServicePorts.
        host_.HttpPort = http_->Port();
        host_.HttpsPort = https_->Port();
    }

    // Program end, in its order: listeners, connection threads, sessions (their engines end
    // while the plugin is loaded), the plugin, the web server object.
    void TearDown() override {
        // Listeners stop first so no new connection starts while the rest is taken down.
        if (https_) https_->Stop();
        if (http_) http_->Stop();
        https_.reset();
        http_.reset();
        if (server_) server_->FreeServerThreads();
        // Sessions end before the plugin is unloaded, because their engines still call into it.
        sessions_.reset();
        questionsInstall_.reset();
        transport_.reset();
        binding_.UnloadPlugin();
        while (FindLibrary(PluginLibName)) UnloadLibrary(PluginLibName);
        paths_.reset();
        hostInstall_.reset();
        server_.reset();
        // The global hook and flag are cleared, and temporary files removed, so the next test
        // starts clean.
        SetUpdateNoticeHook(nullptr);
        UpdateInProgress = false;
        ClearTempFiles();
    }

    // One request as a page's fetch sends it: POST with a JSON body and the page's Origin.
    Reply Send(const std::string& title, const std::string& method, const std::string& path,
               const std::string& body, Via via = Via::Https, const std::string& origin = kPage,
               const std::vector<std::string>& extraHeaders = {}) {
        const std::int32_t port = via == Via::Https ? https_->Port() : http_->Port();
        // HTTPS needs the service host name for the certificate name check. Plain HTTP goes to
        // "localhost".
        const std::string hostName = via == Via::Https ? ServiceHostName : "localhost";
        std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + hostName + ":" +
                              std::to_string(port) + "\r\n";
        // An empty origin leaves the Origin line out entirely.
        if (!origin.empty()) request += "Origin: " + origin + "\r\n";
        for (const std::string& line : extraHeaders) request += line + "\r\n";
        // Only POST gets a content type and length. GET and OPTIONS send no body headers.
        if (method == "POST")
            request +=
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n";
        // The blank line ends the headers, and the body follows it directly.
        request += "\r\n" + body;
        const std::string raw = via == Via::Https ? TlsExchange(port, *tlsCaPem_, request)
                                                  : LoopbackExchange(port, request, 20s);
        Reply reply = ParseReply(raw);
        // transcribe_ is an atomic because the concurrency test's threads read it through Post.
        if (transcribe_)
            Transcript::Write(title + (via == Via::Https ? " (HTTPS)" : " (HTTP)"), request, reply);
        return reply;
    }
    Reply Post(const std::string& title, const std::string& path, const json& body,
               Via via = Via::Https, const std::string& origin = kPage) {
        // The JSON is dumped compactly, with members in insertion order since json is
        // ordered_json.
        return Send(title, "POST", path, body.dump(), via, origin);
    }

    // A successful result: status 200, the CORS line for the page, the success envelope.
    static ::testing::AssertionResult Succeeded(const Reply& reply) {
        const json body = reply.Json();
        // A success needs status 200, a JSON body, and an "error" member equal to code 0 with the
        // text "success". Error bodies that carry code and text at the top level fail here.
        if (reply.status != 200 || body.is_discarded() || !body.contains("error") ||
            body["error"] != json{{"code", 0}, {"text", "success"}})
            return ::testing::AssertionFailure() << reply.raw;
        // The Access-Control-Allow-Origin line must name kPage exactly, or the browser would
        // withhold the reply from the page.
        if (!reply.HasHeader("Access-Control-Allow-Origin: " + kPage))
            return ::testing::AssertionFailure() << "no CORS line: " << reply.raw;
        return ::testing::AssertionSuccess();
    }

    // The questions asked since the last call.
    std::vector<TAskedQuestion> NewQuestions() {
        const std::vector<TAskedQuestion> all = questions_.Asked();
        // seenQuestions_ marks how many questions were already returned, so each call yields only
        // the newer ones.
        std::vector<TAskedQuestion> fresh(all.begin() + static_cast<long>(seenQuestions_),
                                          all.end());
        seenQuestions_ = all.size();
        return fresh;
    }

    static X509* Ca() { return pki_->ca.get(); }
    static X509* User() { return pki_->user.get(); }
    static const std::string& UserBase64() { return pki_->userBase64; }
    static const std::string& UserPem() { return pki_->userPem; }
    static std::string KeyStore() { return *folder_ / "keys"; }

    // What initkey signs before the page's own bytes.
    static std::string AuthHeader() {
        // The fixed text that initkey signs in front of the page's authData, in Windows-1251. With
        // empty authData it is the whole signed content.
        return ToCp1251("User Authorization Data. Certificate Info: SUBJECT " + kDemoUserCN +
                        ", ISSUER " + kDemoCaCN + ", SERIALNUMBER " + SerialHex(User()) +
                        ". Unique authorization key: ");
    }

    // Holds the scripted answers queued by each test and records every question asked, in order.
    TScriptedQuestions questions_;
    FakeClock clock_;
    std::atomic<bool> transcribe_{true};
    std::vector<TUpdateNotice> notices_;

private:
    // Raw pointers to suite-wide objects, created in SetUpTestSuite and deleted in
    // TearDownTestSuite.
    static inline TempDir* folder_ = nullptr;
    static inline std::vector<std::unique_ptr<ScopedEnv>>* environment_ = nullptr;
    static inline DemoPki* pki_ = nullptr;
    static inline std::string* tlsCaPem_ = nullptr;

    ScopedLogLines log_;
    std::mutex noticeLock_;
    // The optionals let SetUp and TearDown build and destroy these objects in the program's own
    // order, not in member order.
    std::optional<TScopedUserQuestions> questionsInstall_;
    std::optional<TScopedSessionList> sessions_;
    TWebHost host_;
    std::optional<TWebServer> server_;
    std::optional<TScopedWebServiceHost> hostInstall_;
    std::optional<TSearchPaths> paths_;
    TPluginBinding binding_;
    std::optional<TScopedPluginTransport> transport_;
    std::optional<ThttpDaemon> http_;
    std::optional<TsslDaemon> https_;
    std::size_t seenQuestions_ = 0;
};

std::string B64(const std::string& bytes) {
    return EncodeBase64(bytes);
}

// Documents as a page has them: a text in UTF-8 and binary bytes with zeros.
const std::string kPayment = "Платёжное поручение № 17 от 09.12.2025, сумма 1 000,00 руб.";
// The length is passed explicitly so the embedded zero bytes stay in the string. The 300 'x'
// characters follow.
const std::string kBinary = std::string("\x00\x01\x02\xff\xfe PDF\x00", 11) + std::string(300, 'x');

// A check request for one document and one signature. The certificate member is left empty for the
// caller to fill in with the signer's certificate.
json CheckBody(const std::string& signType, const std::string& document,
               const std::string& signature, const std::string& caBase64) {
    return {{"providerInfo", {{"providerName", ""}}},
            {"certificate", ""},  // set by the caller
            {"data", {B64(document)}},
            {"CRLs", json::array()},
            {"certificatesCA", {caBase64}},
            {"signedData", {{{"signType", signType}, {"data", signature}}}},
            {"checkFlags", ""}};
}

// A bank page's session: the key initialised (the user asked once), documents signed in three
// forms (asked every time), every signature checked by the host and by OpenSSL, the certificate
// described and found, a signature with initialisation, and consent asked again once it is
// fifteen minutes old.
TEST_F(ApiEndToEnd, ABankPageInitialisesSignsChecksAndLooksUp) {
    // Two InitKey answers, for the first initkey and for the consent that expires. Four Sign
    // answers, for the three forms and the late sign. One SignPreInit answer.
    for (int i = 0; i < 2; ++i) questions_.QueueYes(TQuestion::InitKey);
    for (int i = 0; i < 4; ++i) questions_.QueueYes(TQuestion::Sign);
    questions_.QueueYes(TQuestion::SignPreInit);
    const std::string caBase64 = B64(DerBytes(Ca()));

    // How a page finds the host: the version on each port it tries.
    EXPECT_TRUE(Succeeded(Send("Finding the host: version", "GET", "/api/v1/version", "")));
    // The same version request over plain HTTP, the other port a page may try.
    EXPECT_TRUE(
        Succeeded(Send("Finding the host: version", "GET", "/api/v1/version", "", Via::Http)));

    // The browser's preflight before a POST with a JSON body.
    const Reply preflight = Send(
        "Preflight of a POST with a JSON body", "OPTIONS", "/api/v1/initkey", "", Via::Https, kPage,
        {"Access-Control-Request-Method: POST", "Access-Control-Request-Headers: content-type"});
    // The preflight must allow the page's origin and the content-type header, and its body must be
    // empty.
    EXPECT_EQ(preflight.status, 200) << preflight.raw;
    EXPECT_TRUE(preflight.HasHeader("Access-Control-Allow-Origin: " + kPage)) << preflight.raw;
    EXPECT_TRUE(preflight.HasHeader("Access-Control-Allow-Headers: content-type, x-compress"))
        << preflight.raw;
    EXPECT_EQ(preflight.body, "");

    // initkey with the armoured certificate text (CR LF line ends) in Base64 and no data of the
    // page's own: the header alone is signed, here as CAdES-BES.
    std::string armoured;
    // The PEM text gets CR LF line ends before Base64, the armoured form this request sends.
    for (const char c : UserPem()) armoured += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const Reply init =
        Post("initkey", "/api/v1/initkey",
             {{"providerInfo",
               {{"providerInterface", ""},
                {"providerName", ""},
                {"providerType", 0},
                {"providerAlhoritm", ""}}},
              {"X509data", B64(armoured)},
              {"containerInfo", {{"@type", "ContainerDBONELVO"}, {"containerLocationName", ""}}},
              {"signType", "CAdES_BES"},
              {"authData", ""}});
    ASSERT_TRUE(Succeeded(init));
    const std::string sessionId = init.Json()["data"]["keySessID"];
    // The session ID is an uppercase GUID in braces.
    EXPECT_TRUE(std::regex_match(
        sessionId,
        std::regex("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}")))
        << sessionId;
    // authData is empty, so the signed content is exactly AuthHeader.
    EXPECT_TRUE(CmsVerifies(Bytes(init.Json()["data"]["signData"]), AuthHeader(), Ca(), User()));
    {
        const auto asked = NewQuestions();
        // The first initkey asks exactly once, naming the page and the certificate's owner and
        // issuer.
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].Question, TQuestion::InitKey);
        EXPECT_EQ(asked[0].Page, kPage);
        EXPECT_EQ(asked[0].Cert.Owner, kDemoUserCN);
        EXPECT_EQ(asked[0].Cert.Issuer, kDemoCaCN);
    }

    // initkey again, the DER body and 100 bytes of the page's own, signed PLAIN: the same
    // session, and nobody is asked while the consent is fresh.
    std::string authData;
    // 100 bytes from i*37+11, kept to the low byte: i=0 gives 11, and i=7 gives 270, stored as 14.
    for (int i = 0; i < 100; ++i) authData += static_cast<char>(i * 37 + 11);
    const Reply again =
        Post("initkey with 100 bytes of authData, PLAIN", "/api/v1/initkey",
             {{"X509data", UserBase64()}, {"signType", "PLAIN"}, {"authData", B64(authData)}});
    ASSERT_TRUE(Succeeded(again));
    // The same certificate gives back the session from the first initkey, and no question is asked
    // within the consent time.
    EXPECT_EQ(again.Json()["data"]["keySessID"], sessionId);
    // PLAIN covers AuthHeader followed directly by the page's 100 bytes.
    EXPECT_TRUE(
        PlainVerifies(Bytes(again.Json()["data"]["signData"]), AuthHeader() + authData, User()));
    EXPECT_TRUE(NewQuestions().empty());

    // sign in each form; the user is asked every time, with the number of documents.
    struct Signed {
        std::string signType;
        std::string document;
        std::string signature;
    };
    std::vector<Signed> signatures;
    // Three forms: PLAIN over two documents, and CMS and CAdES_BES over one each, giving four
    // signatures.
    for (const auto& [signType, documents] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"PLAIN", {kPayment, kBinary}}, {"CMS", {kPayment}}, {"CAdES_BES", {kBinary}}}) {
        SCOPED_TRACE(signType);
        json data = json::array();
        for (const std::string& document : documents) data.push_back(B64(document));
        const Reply sign = Post("sign " + signType, "/api/v1/sign",
                                {{"keySessID", sessionId}, {"signType", signType}, {"data", data}});
        ASSERT_TRUE(Succeeded(sign));
        const json items = sign.Json()["data"];
        ASSERT_EQ(items.size(), documents.size());
        for (std::size_t i = 0; i < documents.size(); ++i) {
            EXPECT_EQ(items[i]["signType"], signType);
            const std::string signature = items[i]["data"];
            // Each signature is a single Base64 line, with no CR or LF inside.
            EXPECT_EQ(signature.find_first_of("\r\n"), std::string::npos) << "one line";
            if (signType == "PLAIN")
                EXPECT_TRUE(PlainVerifies(Bytes(signature), documents[i], User()));
            else
                EXPECT_TRUE(CmsVerifies(Bytes(signature), documents[i], Ca(), User()));
            signatures.push_back({signType, documents[i], signature});
        }
        const auto asked = NewQuestions();
        // One question per request, with Count equal to the number of documents it signs.
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].Question, TQuestion::Sign);
        EXPECT_EQ(asked[0].Count, static_cast<int>(documents.size()));
        EXPECT_EQ(asked[0].Page, kPage);
    }

    // check: each signature is good for the host too; a changed document is not, and the page
    // gets the engine's code in an error body with HTTP 200.
    for (const Signed& item : signatures) {
        SCOPED_TRACE(item.signType);
        json body = CheckBody(item.signType, item.document, item.signature, caBase64);
        body["certificate"] = UserBase64();
        const Reply check = Post("check " + item.signType, "/api/v1/check", body);
        EXPECT_TRUE(Succeeded(check));
        // A good signature gets the success envelope with an empty data string.
        EXPECT_EQ(check.Json()["data"], "");
    }
    // A document changed by one trailing "." must fail. find_if takes the first signature of each
    // type, which for PLAIN is over kPayment.
    for (const std::string signType : {"PLAIN", "CMS"}) {
        SCOPED_TRACE(signType);
        const Signed& item = *std::find_if(signatures.begin(), signatures.end(),
                                           [&](const Signed& s) { return s.signType == signType; });
        json body = CheckBody(item.signType, item.document + ".", item.signature, caBase64);
        body["certificate"] = UserBase64();
        const Reply check = Post("check " + signType + ", document changed", "/api/v1/check", body);
        // A failed check still answers with status 200 and the CORS line. The body is a flat error
        // whose code is the string "200", unlike the numeric 0 of the success envelope.
        EXPECT_EQ(check.status, 200);
        EXPECT_TRUE(check.HasHeader("Access-Control-Allow-Origin: " + kPage));
        const json error = check.Json();
        EXPECT_EQ(error["code"], "200") << check.body;
        // rfind with position 0 only matches at the start, so this is a starts-with test on the
        // engine's message.
        EXPECT_EQ(error["text"].get<std::string>().rfind("Подпись не верна [60] (", 0), 0u)
            << check.body;
    }
    EXPECT_TRUE(NewQuestions().empty());

    // certinfo: the session's certificate as the page shows it.
    const Reply info = Post("certinfo", "/api/v1/certinfo", {{"keySessID", sessionId}});
    ASSERT_TRUE(Succeeded(info));
    const json certificate = info.Json()["data"];
    EXPECT_EQ(certificate["serialNumber"], SerialHex(User()));
    EXPECT_EQ(certificate["subject"]["commonName"], kDemoUserCN);
    // The inn comes from the demo certificate the keytool made, not from the request.
    EXPECT_EQ(certificate["subject"]["inn"], "007701234567");
    EXPECT_EQ(certificate["issuer"]["commonName"], kDemoCaCN);
    EXPECT_EQ(certificate["validFrom"], IsoTime(X509_get0_notBefore(User())));
    EXPECT_EQ(certificate["validUntil"], IsoTime(X509_get0_notAfter(User())));
    EXPECT_EQ(certificate["cipfName"], "Nelvo reference crypto plugin");
    // The certificate's body is the same DER Base64 that X509data sent.
    EXPECT_EQ(certificate["cipfClasses"], json::array({"КС1"}));
    EXPECT_EQ(certificate["body"], UserBase64());
    EXPECT_TRUE(NewQuestions().empty());

    // findcertificates: by owner, issuer key and signature class; a foreign issuer finds none.
    for (const auto& [issuer, found] : std::vector<std::pair<std::string, std::size_t>>{
             {SubjectKeyIdHex(Ca()), 1}, {"00AA", 0}}) {
        const Reply search = Post(found ? "findcertificates" : "findcertificates, another issuer",
                                  "/api/v1/findcertificates",
                                  {{"providerInfo", json::object()},
                                   {"issuersSKI", {issuer}},
                                   {"cipfName", ""},
                                   {"cipfClass", {"КС1"}},
                                   {"certificates", {{{"subject", {{"commonName", kDemoUserCN}}}}}},
                                   {"findFlags", ""}});
        ASSERT_TRUE(Succeeded(search));
        const json list = search.Json()["certificates"];
        ASSERT_EQ(list.size(), found) << search.body;
        if (found) {
            EXPECT_EQ(list[0]["body"], UserBase64());
            EXPECT_EQ(list[0]["subject"]["commonName"], kDemoUserCN);
        }
    }

    // systeminfo and keycontainers/rir answer without asking.
    const Reply system = Post("systeminfo", "/api/v1/systeminfo", {{"ipAddress", "127.0.0.1"}});
    ASSERT_TRUE(Succeeded(system));
    // The ipAddress the page sent comes back in data under "ipAddrees", and OSVersion must be
    // filled in.
    EXPECT_EQ(system.Json()["data"]["ipAddrees"], "127.0.0.1");
    EXPECT_FALSE(system.Json()["data"]["OSVersion"].get<std::string>().empty());
    // Only the status and code 0 are checked, because Succeeded would also require the text
    // "success", which this listing may replace with a message.
    const Reply containers = Post("keycontainers/rir", "/api/v1/keycontainers/rir", json::object());
    EXPECT_EQ(containers.status, 200) << containers.raw;
    EXPECT_EQ(containers.Json()["error"]["code"], 0) << containers.body;
    EXPECT_TRUE(NewQuestions().empty());

    // signpreinit: the key and the signature in one request and one question.
    const Reply preinit = Post("signpreinit", "/api/v1/signpreinit",
                               {{"keyInfo", {{"X509data", UserBase64()}}},
                                {"signType", "CMS"},
                                {"data", {B64(kPayment), B64(kBinary)}}});
    ASSERT_TRUE(Succeeded(preinit));
    // The certificate's existing session is reused, so signpreinit returns the ID from initkey.
    EXPECT_EQ(preinit.Json()["keySessID"], sessionId);
    ASSERT_EQ(preinit.Json()["data"].size(), 2u);
    EXPECT_TRUE(CmsVerifies(Bytes(preinit.Json()["data"][0]["data"]), kPayment, Ca(), User()));
    EXPECT_TRUE(CmsVerifies(Bytes(preinit.Json()["data"][1]["data"]), kBinary, Ca(), User()));
    {
        const auto asked = NewQuestions();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].Question, TQuestion::SignPreInit);
        // One SignPreInit question covers both documents, with Count 2.
        EXPECT_EQ(asked[0].Count, 2);
        EXPECT_EQ(asked[0].Page, kPage);
        EXPECT_EQ(asked[0].Cert.Owner, kDemoUserCN);
    }

    // Fifteen minutes after the consent: the next signature asks for the key again first.
    clock_.offsetSeconds += 15 * 60;
    const Reply late =
        Post("sign, consent fifteen minutes old", "/api/v1/sign",
             {{"keySessID", sessionId}, {"signType", "CMS"}, {"data", {B64(kPayment)}}});
    ASSERT_TRUE(Succeeded(late));
    EXPECT_TRUE(CmsVerifies(Bytes(late.Json()["data"][0]["data"]), kPayment, Ca(), User()));
    const auto asked = NewQuestions();
    // The late sign asks twice: InitKey for the expired consent first, then Sign. This uses the
    // second queued InitKey answer.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].Question, TQuestion::InitKey);
    EXPECT_EQ(asked[1].Question, TQuestion::Sign);
}

// Key generation: asked every time, a new container in the key store with the key and a
// request that OpenSSL verifies, for the subject the page sent.
TEST_F(ApiEndToEnd, GenerateKeyMakesAContainerAndAVerifiableRequest) {
    // GenerateKey is asked every time, even though a key session exists.
    questions_.QueueYes(TQuestion::GenerateKey);
    const Reply reply = Post("generatekey", "/api/v1/generatekey",
                             {{"subject",
                               {{{"commonName", "Петров Пётр Петрович"},
                                 {"organization", "ООО \"Демо Клиент\""},
                                 {"country", "RU"},
                                 {"locality", "г. Москва"},
                                 {"inn", "007701234567"},
                                 {"email", "petrov@example.ru"}}}},
                              {"keyAlg", "EC"},
                              {"keyLength", ""},
                              {"containerName", ""},
                              {"cryptoProvider", ""},
                              {"keyUsageOIDs", "1.3.6.1.5.5.7.3.2,1.3.6.1.5.5.7.3.4"},
                              {"keyUsageTypes", "DIGITAL_SIGNATURE,NON_REPUDIATION"},
                              {"exportableKey", "false"},
                              {"certificateTemplate", ""}});
    ASSERT_TRUE(Succeeded(reply));
    // The container name is "ZRB-" followed by an uppercase braced GUID. It is also the folder
    // name in the key store.
    const std::string container = reply.Json()["data"]["containerName"];
    EXPECT_TRUE(std::regex_match(
        container,
        std::regex("ZRB-\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}")))
        << container;

    const std::string der = Bytes(reply.Json()["data"]["request"]);
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_X509_REQ moves the cursor, so a copy of the data pointer is passed to it.
    X509ReqPtr request(d2i_X509_REQ(nullptr, &cursor, static_cast<long>(der.size())));
    ASSERT_TRUE(request) << "not a PKCS#10 request";
    // The request is checked against the public key it carries itself.
    EXPECT_EQ(X509_REQ_verify(request.get(), X509_REQ_get0_pubkey(request.get())), 1);
    char commonName[256] = {};
    X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(request.get()), NID_commonName, commonName,
                              sizeof commonName);
    EXPECT_STREQ(commonName, "Петров Пётр Петрович");
    // keyAlg "EC" must give an EC public key in the request.
    EXPECT_EQ(EVP_PKEY_get_base_id(X509_REQ_get0_pubkey(request.get())), EVP_PKEY_EC);

    const std::string folder = KeyStore() + "/" + container;
    EXPECT_FALSE(ReadFile(folder + "/key.pem").empty());
    EXPECT_FALSE(ReadFile(folder + "/request.pem").empty());
    // Only the key and the request exist so far; certificate.pem is expected empty.
    EXPECT_TRUE(ReadFile(folder + "/certificate.pem").empty()) << "until the bank issues one";

    const auto asked = NewQuestions();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].Question, TQuestion::GenerateKey);
    EXPECT_EQ(asked[0].Page, kPage);
    // HostName is the page's host without the scheme.
    EXPECT_EQ(asked[0].HostName, kPageHost);
}

// What a page is told when it cannot have what it asked for, as the listener sends it.
TEST_F(ApiEndToEnd, RefusalsAndFailuresReachThePageAsErrorBodies) {
    questions_.QueueYes(TQuestion::InitKey);
    const Reply init = Post("initkey", "/api/v1/initkey", {{"X509data", UserBase64()}});
    ASSERT_TRUE(Succeeded(init));
    const std::string sessionId = init.Json()["data"]["keySessID"];
    // The answers are queued in the order the cases ask: Sign refused, the first generatekey
    // refused, and the DSA generatekey accepted.
    questions_.QueueNo(TQuestion::Sign);
    questions_.QueueNo(TQuestion::GenerateKey);
    questions_.QueueYes(TQuestion::GenerateKey);

    struct Case {
        std::string title;
        std::string method = "POST";
        std::string path;
        std::string body;
        int status;
        std::string code;
        std::string textStart;
        std::string origin = kPage;
        bool updating = false;
    };
    // One sign request reused by the refused sign, the unknown origin and the update case.
    const json signBody = {{"keySessID", sessionId}, {"signType", "CMS"}, {"data", {B64("x")}}};
    // A certificate of a page's own CA carrying the demo user's public key.
    const PKeyPtr fakeCaKey = NewEcKey();
    const X509Ptr fakeCa = MakeCertificate("Fake Test CA", 1, fakeCaKey.get(), nullptr, nullptr,
                                           86400, {{NID_basic_constraints, "critical,CA:TRUE"}});
    const X509Ptr forged = MakeCertificate("TEST KEY", 2, X509_get0_pubkey(User()), fakeCa.get(),
                                           fakeCaKey.get(), 86400, {});
    const Case cases[] = {
        {.title = "signpreinit with a certificate made for the user's public key",
         .path = "/api/v1/signpreinit",
         .body =
             json{{"keyInfo", {{"X509data", B64(DerBytes(forged.get()))}}}, {"data", {B64("x")}}}
                 .dump(),
         .status = 500,
         .code = "102",
         .textStart = "Ключевой контейнер не найден"},
        {.title = "sign refused by the user",
         .path = "/api/v1/sign",
         .body = signBody.dump(),
         .status = 401,
         .code = "100",
         .textStart = "Пользователь отказал в доступе к ключам"},
        {.title = "generatekey refused by the user",
         .path = "/api/v1/generatekey",
         .body = R"({"subject":[{"commonName":"x"}],"keyAlg":"EC","keyLength":"",)"
                 R"("cryptoProvider":"","keyUsageTypes":null})",
         .status = 401,
         .code = "100",
         .textStart = "Пользователь отказал в доступе к ключам"},
        {.title = "sign with an unknown keySessID",
         .path = "/api/v1/sign",
         .body = R"({"keySessID":"{00000000-0000-4000-8000-000000000000}","data":["eA=="]})",
         .status = 401,
         .code = "6",
         .textStart = "Передан некорректный идентификатор сессии"},
        {.title = "initkey with 64 bytes of authData",
         .path = "/api/v1/initkey",
         .body = json{{"X509data", UserBase64()}, {"authData", B64(std::string(64, 'a'))}}.dump(),
         .status = 400,
         .code = "101",
         .textStart = "Передана не корректная информация для авторизации"},
        {.title = "signpreinit with an authority's certificate",
         .path = "/api/v1/signpreinit",
         .body =
             json{{"keyInfo", {{"X509data", B64(DerBytes(Ca()))}}}, {"data", {B64("x")}}}.dump(),
         .status = 500,
         .code = "102",
         .textStart = "Ключевой контейнер не найден"},
        {.title = "generatekey the engine refuses",
         .path = "/api/v1/generatekey",
         .body = R"({"subject":[{"commonName":"x"}],"keyAlg":"DSA","keyLength":"",)"
                 R"("cryptoProvider":"","keyUsageTypes":""})",
         .status = 500,
         .code = "99",
         .textStart = "Внутренняя ошибка сервера (23: "},
        {.title = "sign without data",
         .path = "/api/v1/sign",
         .body = R"({"keySessID":"x"})",
         .status = 400,
         .code = "4",
         .textStart = "Некорректный формат параметров запроса"},
        {.title = "a page of an unknown domain",
         .path = "/api/v1/sign",
         .body = signBody.dump(),
         .status = 403,
         .code = "3",
         .textStart = "Передан недопустимый Origin",
         .origin = "https://evil.example"},
        {.title = "a path that is no operation",
         .path = "/api/v1/nothing",
         .body = "{}",
         .status = 404,
         .code = "1",
         .textStart = "Метод API отсутствует"},
        {.title = "an operation asked with GET",
         .method = "GET",
         .path = "/api/v1/sign",
         .body = "",
         .status = 405,
         .code = "2",
         .textStart = "Метод вызова не допустим"},
        {.title = "any operation while an update runs",
         .path = "/api/v1/sign",
         .body = signBody.dump(),
         .status = 423,
         .code = "7",
         .textStart = "Сервис заблокирован, идет процесс обновления",
         .updating = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // The update flag is set only around its own request and reset before any assertion, so a
        // failed check cannot leave it on.
        UpdateInProgress = c.updating;
        const Reply reply = Send(c.title, c.method, c.path, c.body, Via::Https, c.origin);
        UpdateInProgress = false;
        EXPECT_EQ(reply.status, c.status) << reply.raw;
        const json body = reply.Json();
        ASSERT_FALSE(body.is_discarded()) << reply.raw;
        // Error codes are compared as strings, and each text only by its start.
        EXPECT_EQ(body["code"], c.code) << reply.body;
        EXPECT_EQ(body["text"].get<std::string>().rfind(c.textStart, 0), 0u) << reply.body;
    }
    // Only the refused sign and the two key generations asked; nothing else asked anybody.
    std::vector<TQuestion> asked;
    for (const TAskedQuestion& question : NewQuestions()) asked.push_back(question.Question);
    // Only these four were asked. Origin, path, method, session, format, authData and update
    // refusals all come before any question, and the forged certificate finds no container.
    EXPECT_EQ(asked, (std::vector<TQuestion>{TQuestion::InitKey, TQuestion::Sign,
                                             TQuestion::GenerateKey, TQuestion::GenerateKey}));
}

// Pages sign at the same time on one session, over both listeners: every reply carries the
// signature of its own request's document, and the user is asked once per request.
TEST_F(ApiEndToEnd, SignaturesMadeAtOnceEachCoverTheirOwnDocument) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 3;
    questions_.QueueYes(TQuestion::InitKey);
    // 4 threads times 3 rounds gives 12 sign requests, so 12 Sign answers.
    for (int i = 0; i < kThreads * kRounds; ++i) questions_.QueueYes(TQuestion::Sign);
    const Reply init = Post("initkey", "/api/v1/initkey", {{"X509data", UserBase64()}});
    ASSERT_TRUE(Succeeded(init));
    const std::string sessionId = init.Json()["data"]["keySessID"];
    // Transcription is off so the concurrent exchanges are not written at all.
    transcribe_ = false;

    // Each thread writes only its own slot, so no lock is needed; the main thread reads them after
    // join.
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // The text is unique to each thread and round, for example "document 2/1", so a
                // reply carrying another request's signature fails verification.
                const std::string document =
                    "document " + std::to_string(t) + "/" + std::to_string(round);
                // Round 0 and round 2 use CMS, round 1 uses PLAIN. Odd threads go over HTTP and
                // even ones over HTTPS.
                const std::string signType = round % 2 ? "PLAIN" : "CMS";
                const Reply sign = Post(
                    "sign", "/api/v1/sign",
                    {{"keySessID", sessionId}, {"signType", signType}, {"data", {B64(document)}}},
                    t % 2 ? Via::Http : Via::Https);
                const json body = sign.Json();
                // A failed request is recorded with its raw reply, and the loop moves to the next
                // round.
                if (sign.status != 200 || body.is_discarded() || body["data"].size() != 1) {
                    failures[t] += document + ": " + sign.raw + "\n";
                    continue;
                }
                const std::string signature = Bytes(body["data"][0]["data"]);
                const bool good = signType == "PLAIN"
                                      ? PlainVerifies(signature, document, User())
                                      : CmsVerifies(signature, document, Ca(), User());
                if (!good) failures[t] += document + ": not its signature\n";
            }
        });
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;

    std::size_t signQuestions = 0;
    for (const TAskedQuestion& asked : NewQuestions())
        if (asked.Question == TQuestion::Sign) ++signQuestions;
    // One Sign question per request, even though all of them share the same session.
    EXPECT_EQ(signQuestions, static_cast<std::size_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace nelvo::test
