// POST /api/v1/sign with a live key session, served by the host object over real loopback
// sockets (HTTP; HTTPS with a full handshake per request; HTTPS resuming the client's last TLS
// session, as a browser does after its first request), beside the plugin's own cost of
// the same signature measured in the same rounds: the four plugin commands the session sends for
// one signature (the export of data type 61, its error code, the read of "MimeCurrentData", its
// error code), made by the host's own writer and given straight to the loaded plugin's
// WS_ExecuteEx. Also in each round: the session's Sign called directly (the host's side of the
// plugin conversation) and GET /api/v1/version (what a connection costs by itself).
//
// The program sets up what the host program sets up (route table, the three route modules, the
// key session registry, the connection threads, the host object with its settings, listeners
// and our reference plugin), in private HOME/XDG folders and a temporary key store; the user
// questions are answered "yes" by the program itself. bench/api_sign_table.py turns a run's
// JSON output into the table of bench/README.md.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/U_PluginHost.h"
#include "app/U_Program.h"
#include "engine/Base64.h"
#include "engine/Certificates.h"
#include "engine/KeyGeneration.h"
#include "keystore/KeyStore.h"
#include "log/U_LogFile.h"
#include "platform/Heap.h"
#include "platform/Socket.h"
#include "platform/Threads.h"
#include "plugin/QxLibUtils.h"
#include "plugin/U_CryptLib_Parsers.h"
#include "plugin/U_Gate_CryptLib.h"
#include "plugin/U_PluginGate.h"
#include "questions/U_UserQuestions.h"
#include "routes/U_CAdES_API.h"
#include "routes/U_WebServer_Service.h"
#include "sessions/U_CAdES_Sessions.h"
#include "web/U_InitSSL.h"
#include "web/U_WebServer.h"
#include "web/U_WebServer_Routes.h"

namespace {

using namespace nelvo;
namespace engine = nelvo::cryptoplugin;

constexpr char Origin[] = "https://bench.example";
constexpr char SignType[] = "CAdES_BES";
constexpr const char* Algorithms[] = {"RSA", "EC"};
// The protocols of the rows.
constexpr int Http = 0;
constexpr int Https = 1;         // a full TLS handshake per request
constexpr int HttpsResumed = 2;  // each client thread resumes its last TLS session

// --- the private environment ------------------------------------------------------------------

const std::string& WorkFolder() {
    static const std::string folder = [] {
        char pattern[] = "/tmp/nelvo-bench-api-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
        return std::string(pattern);
    }();
    return folder;
}

// Before anything reads them: the host's settings, TLS material and browser files, and the
// plugin's key store, all inside the work folder.
void PrivateEnvironment() {
    const std::filesystem::path work = WorkFolder();
    for (const char* sub : {"home/.config", "home/.local/share", "run", "tmp", "keys"})
        std::filesystem::create_directories(work / sub);
    setenv("HOME", (work / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (work / "home/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (work / "home/.local/share").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (work / "run").c_str(), 1);
    setenv("TMPDIR", (work / "tmp").c_str(), 1);
    setenv("NELVO_KEYSTORE", (work / "keys").c_str(), 1);
}

int FreePort(int from) {
    int error = 0;
    for (int port = from; port < 65535; ++port)
        if (platform::ListenOnLocalhost(port, 0, error).Valid()) return port;
    throw std::runtime_error("no free port");
}

// --- the user, who always agrees ----------------------------------------------------------------

class TApproveAll final : public IUserQuestions {
public:
    bool ConfirmInitKey(const TKeyCertInfo&, const std::string&) override { return true; }
    bool ConfirmSign(const TKeyCertInfo&, const std::string&, int) override { return true; }
    bool ConfirmSignPreInit(const TKeyCertInfo&, const std::string&, int) override { return true; }
    bool ConfirmGenerateKey(const std::string&, const std::string&) override { return true; }
    TModalResult MessageDlg(const std::string&, const std::string&, TMsgDlgType,
                            TMsgDlgButtons) override {
        return mrOK;
    }
};

// --- the client side ----------------------------------------------------------------------------

class TFd {
public:
    explicit TFd(int fd) : Fd_(fd) {}
    ~TFd() {
        if (Fd_ >= 0) ::close(Fd_);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return Fd_; }

private:
    int Fd_;
};

int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // As browsers do: without it the client's own TLS records wait for delayed
    // acknowledgements, and the run measures those.
    const int noDelay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    const timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request on a new connection, the reply read until the host closes it; empty on failure.
std::string PlainExchange(int port, const std::string& request) {
    const TFd fd(Connect(port));
    if (fd.Get() < 0) return {};
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n =
            ::send(fd.Get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return {};
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char buffer[16384];
    for (ssize_t n; (n = ::recv(fd.Get(), buffer, sizeof buffer, 0)) > 0;)
        reply.append(buffer, static_cast<std::size_t>(n));
    return reply;
}

// The client's TLS: no verification. Without resumption there is no session cache and no
// ticket, so every request makes a full handshake, as a browser's first request to the host does;
// with it, each client thread offers the session its last connection ended with, as a browser
// does for the requests after the first.
SSL_CTX* ClientTls(bool resume) {
    auto make = [](bool withSessions) {
        SSL_CTX* made = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
        // The thread keeps its session itself.
        SSL_CTX_set_session_cache_mode(made, SSL_SESS_CACHE_OFF);
        if (!withSessions) SSL_CTX_set_options(made, SSL_OP_NO_TICKET);
        return made;
    };
    static SSL_CTX* const fresh = make(false);
    static SSL_CTX* const resuming = make(true);
    return resume ? resuming : fresh;
}

using TSslSession = std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)>;

std::string TlsExchange(int port, const std::string& request, bool resume) {
    thread_local TSslSession last(nullptr, SSL_SESSION_free);
    const TFd fd(Connect(port));
    if (fd.Get() < 0) return {};
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ClientTls(resume)), SSL_free);
    SSL_set_fd(ssl.get(), fd.Get());
    SSL_set_tlsext_host_name(ssl.get(), ServiceHostName);
    if (resume && last) SSL_set_session(ssl.get(), last.get());
    if (SSL_connect(ssl.get()) != 1) {
        ERR_clear_error();
        return {};
    }
    for (std::size_t sent = 0; sent < request.size();) {
        const int n =
            SSL_write(ssl.get(), request.data() + sent,
                      static_cast<int>(std::min<std::size_t>(request.size() - sent, 1 << 20)));
        if (n <= 0) {
            ERR_clear_error();
            return {};
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char buffer[16384];
    for (int n; (n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0;)
        reply.append(buffer, static_cast<std::size_t>(n));
    ERR_clear_error();
    // TLS 1.3 hands the ticket over after the handshake: it has arrived once the reply is read.
    // A session is kept for the next connection only when this one ends with the client's
    // close_notify, as a browser's does: OpenSSL marks it unusable otherwise.
    SSL_shutdown(ssl.get());
    ERR_clear_error();
    if (resume) last.reset(SSL_get1_session(ssl.get()));
    return reply;
}

int StatusOf(const std::string& reply) {
    if (reply.rfind("HTTP/1.0 ", 0) != 0 || reply.size() < 12) return 0;
    return std::atoi(reply.c_str() + 9);
}

std::string BodyOf(const std::string& reply) {
    const std::size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

std::string PostRequest(int port, const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
           "\r\nOrigin: " + Origin +
           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string GetRequest(int port, const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
           "\r\nOrigin: " + Origin + "\r\nConnection: close\r\n\r\n";
}

// --- the documents ------------------------------------------------------------------------------

std::string Document(std::size_t size) {
    std::string document(size, '\0');
    for (std::size_t i = 0; i < size; ++i) document[i] = static_cast<char>(i * 31 + 7);
    return document;
}

std::string DocumentBase64(std::size_t size) {
    return engine::EncodeBase64(Document(size));
}

// The sign request a page sends: one document in "data".
std::string SignBody(const std::string& sessionID, const std::string& base64) {
    return nlohmann::ordered_json{
        {"keySessID", sessionID}, {"signType", SignType}, {"data", {base64}}}
        .dump();
}

constexpr int Sizes[] = {1024, 1024 * 1024};

// The command text the host's writer makes for a method of the engine instance.
std::string EngineCommand(const std::string& id, const std::string& method,
                          const std::vector<std::string>& params) {
    TPluginCommand command;
    command.ID = id;
    command.Plugin = TPluginExecutorRCP::EngineClass;
    command.Method = method;
    for (const std::string& line : params) command.Params.Add(line);
    return command.AsJSONString();
}

// A detached CMS signature (Base64) of the document, checked by OpenSSL with the certificate it
// carries: the document went through every reader and writer on the way intact.
bool SignatureMatches(const std::string& base64, std::size_t size) {
    const std::optional<engine::Bytes> der = engine::DecodeBase64(base64);
    if (!der) return false;
    const engine::BioPtr in = engine::ReadBio(der->data(), der->size());
    const engine::CmsPtr cms(d2i_CMS_bio(in.get(), nullptr));
    const std::string document = Document(size);
    const engine::BioPtr content = engine::ReadBio(document);
    const bool ok = cms && CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr,
                                      CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1;
    ERR_clear_error();
    return ok;
}

// --- the host, as the program sets it up --------------------------------------------------------

struct TKey {
    std::string X509;       // Base64 DER, as a page sends it
    std::string SessionID;  // from initkey
    // An unregistered session with an engine set up exactly as the registered one: the host's
    // own side of the conversation, without the web service in front.
    std::shared_ptr<TSession> Direct;
    std::mutex DirectLock;  // what the session's engine lock does for signers of one engine
    // Made before any row runs, so that no thread of a row spends its time making them.
    std::map<std::pair<int, int>, std::string> SignRequests;   // (size, protocol)
    std::map<int, std::array<std::string, 4>> PluginCommands;  // by size
    std::map<int, std::string> SignData;                       // the document's Base64, by size
};

class TBench {
public:
    TBench()
        : HttpPort_(FreePort(41000)),
          HttpsPort_(FreePort(HttpPort_ + 1)),
          Questions_(Approve_),
          Sessions_(std::in_place) {
        platform::SetDefaultThreadStackSize(ThreadStackBytes);
        const std::string ini = WorkFolder() + "/nelvo-host.ini";
        std::FILE* file = std::fopen(ini.c_str(), "w");
        if (file == nullptr) throw std::runtime_error("cannot write " + ini);
        std::fprintf(file, "[Server_HTTP]\nPort=%d\n[Server_HTTPS]\nPort=%d\n", HttpPort_,
                     HttpsPort_);
        std::fclose(file);

        HostLoger->IsEnabled();
        Server_.emplace();
        RegisterWebServerRoutes(*Server_);
        RegisterApiRoutes(*Server_);
        RegisterServiceRoutes(*Server_);
        Host_ = std::make_unique<TPluginHost>(*Server_, ini);
        Host_->Settings().Server().SetDomains("bench.example");
        LibManager().SetSearchPaths({NELVO_BIN_DIR});
        if (!Host_->LoadPlugin()) throw std::runtime_error("the plugin did not load");
        if (!Host_->Start()) throw std::runtime_error("the listeners did not start");
        HttpPort_ = Host_->Settings().Server_RPC().Port();
        HttpsPort_ = Host_->Settings().Server_SSL().Port();
        Execute_ = reinterpret_cast<TWS_ExecuteEx>(Host_->Plugin().ProcSlots()[ppExecuteEx]);
        for (std::size_t i = 0; i < std::size(Algorithms); ++i) MakeKey(i);
    }

    // In the program's order: engines go while the plugin is loaded, listeners and connection
    // threads before the host, the host before its web server object.
    ~TBench() {
        for (auto& key : Keys_) key.Direct.reset();
        Sessions_.reset();
        Host_->Stop();
        Server_->FreeServerThreads();
        Host_->UnloadPlugin();
        Host_.reset();
        Server_.reset();
        ClearTempFiles();
        FreeHostLoger();
    }

    int Port(int protocol) const { return protocol == Http ? HttpPort_ : HttpsPort_; }
    std::string Exchange(int protocol, const std::string& request) const {
        if (protocol == Http) return PlainExchange(HttpPort_, request);
        return TlsExchange(HttpsPort_, request, protocol == HttpsResumed);
    }
    TKey& Key(std::size_t algorithm) { return Keys_[algorithm]; }

    // One command straight into the loaded plugin, both phases, as the binding runs them.
    std::string Plugin(const std::string& command) const {
        std::int32_t size = 0;
        const auto length = static_cast<std::int32_t>(command.size() + 1);
        if (Execute_(command.c_str(), length, nullptr, &size, 1) < 0) return {};
        std::string reply(static_cast<std::size_t>(size), '\0');
        if (size > 0 && Execute_(command.c_str(), length, reply.data(), &size, 2) < 0) return {};
        return reply;
    }

private:
    void MakeKey(std::size_t index) {
        const std::string algorithm = Algorithms[index];
        engine::PkeyPtr key = engine::GenerateKey({algorithm, ""});
        engine::X509NamePtr name = engine::BuildName({{"CN", "Bench " + algorithm}});
        engine::X509Ptr certificate(X509_new());
        X509_set_version(certificate.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), static_cast<long>(index + 1));
        X509_set_subject_name(certificate.get(), name.get());
        X509_set_issuer_name(certificate.get(), name.get());
        X509_set_pubkey(certificate.get(), key.get());
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
        if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0)
            throw std::runtime_error("self-sign");
        engine::KeyStore(WorkFolder() + "/keys")
            .Create({"bench-" + algorithm,
                     engine::PrivateKeyToPem(key.get()),
                     {},
                     engine::CertificateToPem(certificate.get())});
        TKey& made = Keys_[index];
        made.X509 = engine::EncodeBase64(engine::CertificateDer(certificate.get()));

        const nlohmann::json initKey = {
            {"X509data", made.X509}, {"signType", SignType}, {"authData", ""}};
        const std::string reply =
            PlainExchange(HttpPort_, PostRequest(HttpPort_, "/api/v1/initkey", initKey.dump()));
        if (StatusOf(reply) != 200)
            throw std::runtime_error("initkey answered: " + reply.substr(0, 400));
        made.SessionID = nlohmann::json::parse(BodyOf(reply))["data"]["keySessID"];

        made.Direct = std::make_shared<TSession>();
        ParseCertText(GetCertificateText(made.X509), made.Direct->CertFields);
        if (!made.Direct->CheckEngine({}, made.X509))
            throw std::runtime_error("the direct session's engine did not start");
        const std::string id = made.Direct->Engine()->Executor.ID();

        for (const int size : Sizes) {
            const std::string& data = made.SignData[size] =
                DocumentBase64(static_cast<std::size_t>(size));
            for (int protocol = Http; protocol <= HttpsResumed; ++protocol) {
                std::string& request = made.SignRequests[{size, protocol}];
                request =
                    PostRequest(Port(protocol), "/api/v1/sign", SignBody(made.SessionID, data));
                CheckSignReply(Exchange(protocol, request), static_cast<std::size_t>(size));
            }
            auto& commands = made.PluginCommands[size];
            commands = {
                EngineCommand(id, "ExportCryptoObject",
                              {"DataType=61", "sParamData=" + data, "Flags=2"}),
                EngineCommand(id, "GetProperty", {"LastErrorCode"}),
                EngineCommand(id, "GetProperty", {"MimeCurrentData"}),
                EngineCommand(id, "GetProperty", {"LastErrorCode"}),
            };
            CheckPluginReplies(commands, static_cast<std::size_t>(size));
        }
    }

    static void CheckSignReply(const std::string& reply, std::size_t size) {
        const auto body = nlohmann::json::parse(BodyOf(reply), nullptr, false);
        if (StatusOf(reply) != 200 || body.is_discarded() || !body["data"].is_array() ||
            body["data"].size() != 1 || !body["data"][0]["data"].is_string() ||
            !SignatureMatches(body["data"][0]["data"].get<std::string>(), size))
            throw std::runtime_error("sign answered: " + reply.substr(0, 400));
    }

    void CheckPluginReplies(const std::array<std::string, 4>& commands, std::size_t size) const {
        std::array<std::string, 4> results;
        for (std::size_t i = 0; i < commands.size(); ++i) {
            const auto reply = nlohmann::json::parse(Plugin(commands[i]), nullptr, false);
            if (!reply.is_discarded()) results[i] = reply.value("Result", std::string());
        }
        if (results[1] != "0" || results[3] != "0" || !SignatureMatches(results[2], size))
            throw std::runtime_error("the plugin's signature failed: " + results[1]);
    }

    platform::TScopedHeapPolicy Heap_;  // as the program has it, for the whole run
    int HttpPort_;
    int HttpsPort_;
    TApproveAll Approve_;
    TScopedUserQuestions Questions_;
    std::optional<TScopedSessionList> Sessions_;
    std::optional<TWebServer> Server_;
    std::unique_ptr<TPluginHost> Host_;
    TWS_ExecuteEx Execute_ = nullptr;
    std::array<TKey, std::size(Algorithms)> Keys_;
};

std::unique_ptr<TBench> Bench;

// --- the client threads -------------------------------------------------------------------------

double Seconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// What one phase took: wall time from its start to the end of its last operation, the CPU time
// of the whole process and of the client threads alone, and the operations done.
struct TPhaseTime {
    double Wall = 0;
    double ProcessCpu = 0;
    double ClientCpu = 0;
    double Operations = 0;
    bool Failed = false;

    TPhaseTime& operator+=(const TPhaseTime& other) {
        Wall += other.Wall;
        ProcessCpu += other.ProcessCpu;
        ClientCpu += other.ClientCpu;
        Operations += other.Operations;
        Failed = Failed || other.Failed;
        return *this;
    }
};

// Client threads that run one phase at a time: each runs the same operation the same number of
// times, as many connections at once as there are threads.
class TClients {
public:
    explicit TClients(int count) : Cpu_(static_cast<std::size_t>(count)) {
        for (int i = 0; i < count; ++i) Threads_.emplace_back([this, i] { Loop(i); });
    }
    ~TClients() {
        {
            std::lock_guard guard(Lock_);
            Stop_ = true;
        }
        Wake_.notify_all();
        for (std::thread& thread : Threads_) thread.join();
    }
    TClients(const TClients&) = delete;
    TClients& operator=(const TClients&) = delete;

    TPhaseTime Run(const std::function<bool()>& operation, int times) {
        std::unique_lock guard(Lock_);
        Operation_ = &operation;
        Times_ = times;
        Running_ = static_cast<int>(Threads_.size());
        Failed_ = false;
        const double process = Seconds(CLOCK_PROCESS_CPUTIME_ID);
        const double wall = Seconds(CLOCK_MONOTONIC);
        ++Generation_;
        Wake_.notify_all();
        Done_.wait(guard, [this] { return Running_ == 0; });
        TPhaseTime time;
        time.Wall = Seconds(CLOCK_MONOTONIC) - wall;
        time.ProcessCpu = Seconds(CLOCK_PROCESS_CPUTIME_ID) - process;
        for (const double cpu : Cpu_) time.ClientCpu += cpu;
        time.Operations = static_cast<double>(times) * static_cast<double>(Threads_.size());
        time.Failed = Failed_;
        return time;
    }

private:
    void Loop(int index) {
        std::uint64_t seen = 0;
        std::unique_lock guard(Lock_);
        for (;;) {
            Wake_.wait(guard, [&] { return Stop_ || Generation_ != seen; });
            if (Stop_) return;
            seen = Generation_;
            const std::function<bool()>& operation = *Operation_;
            const int times = Times_;
            guard.unlock();
            const double cpu = Seconds(CLOCK_THREAD_CPUTIME_ID);
            bool failed = false;
            for (int i = 0; i < times && !failed; ++i) failed = !operation();
            const double spent = Seconds(CLOCK_THREAD_CPUTIME_ID) - cpu;
            guard.lock();
            Cpu_[static_cast<std::size_t>(index)] = spent;
            if (failed) Failed_ = true;
            if (--Running_ == 0) Done_.notify_all();
        }
    }

    std::mutex Lock_;
    std::condition_variable Wake_;
    std::condition_variable Done_;
    std::vector<std::thread> Threads_;
    std::vector<double> Cpu_;  // of each thread in the last phase
    const std::function<bool()>* Operation_ = nullptr;
    int Times_ = 0;
    int Running_ = 0;
    bool Failed_ = false;
    bool Stop_ = false;
    std::uint64_t Generation_ = 0;
};

// --- the row ------------------------------------------------------------------------------------

// How long each phase of a round should take; the number of operations per thread is set from the
// phase's last round.
constexpr double PhaseSeconds = 0.05;
// Rounds per run; the first only sets the phases' lengths and is not counted.
constexpr int Rounds = 13;

struct TPhase {
    TPhase(const char* name, std::function<bool()> operation, bool clientIsWork)
        : Name(name), Operation(std::move(operation)), ClientIsWork(clientIsWork) {}

    const char* Name;
    std::function<bool()> Operation;
    bool ClientIsWork;  // the operation is the work itself (no server): all CPU counts
    int Times = 1;
    TPhaseTime Sum;
};

// One configuration: key, document, protocol and connections. Each iteration is a round of four
// phases run one after the other by the same client threads, so that all four see the same
// machine: the plugin alone (the four commands the session sends for one signature, on one
// engine instance under one lock, as the session's engine lock has it), the session's Sign
// called directly (the host's side of the plugin conversation, no web service), a bare
// connection (GET /api/v1/version) and the whole sign request. Counters, per signature:
// *_us wall time (phase wall time over the phase's operations, so at 8 connections the time
// per signature of the throughput), *_cpu_us CPU time of the process less the client threads'
// own (what the host and plugin spent), and the ratios over the plugin.
void BM_Sign(benchmark::State& state) {
    TKey& key = Bench->Key(static_cast<std::size_t>(state.range(0)));
    const int size = static_cast<int>(state.range(1));
    const int protocol = static_cast<int>(state.range(2));
    const int connections = static_cast<int>(state.range(3));
    const auto& commands = key.PluginCommands.at(size);
    const std::string& data = key.SignData.at(size);
    const std::string& sign = key.SignRequests.at({size, protocol});
    const std::string version = GetRequest(Bench->Port(protocol), "/api/v1/version");

    std::array<TPhase, 4> phases = {{
        {"plugin",
         [&] {
             std::lock_guard guard(key.DirectLock);
             for (const std::string& command : commands)
                 if (Bench->Plugin(command).empty()) return false;
             return true;
         },
         true},
        {"session",
         [&] {
             std::lock_guard guard(key.DirectLock);
             return !key.Direct->Sign(SignType, data).empty();
         },
         true},
        {"connection", [&] { return StatusOf(Bench->Exchange(protocol, version)) == 200; }, false},
        {"host", [&] { return StatusOf(Bench->Exchange(protocol, sign)) == 200; }, false},
    }};
    TClients clients(connections);
    int round = 0;
    for (auto _ : state) {
        for (TPhase& phase : phases) {
            const TPhaseTime time = clients.Run(phase.Operation, phase.Times);
            if (time.Failed) {
                state.SkipWithError((std::string(phase.Name) + " failed").c_str());
                break;
            }
            if (round > 0) phase.Sum += time;
            const double scale = PhaseSeconds / std::max(time.Wall, 1e-6);
            phase.Times = std::clamp(static_cast<int>(phase.Times * scale + 0.5), 1, 100000);
        }
        ++round;
    }
    if (round < 2) return;
    const auto perSignature = [](const TPhaseTime& time) {
        return time.Wall / time.Operations * 1e6;
    };
    const auto cpuPerSignature = [](const TPhase& phase) {
        const double cpu = phase.Sum.ProcessCpu - (phase.ClientIsWork ? 0 : phase.Sum.ClientCpu);
        return cpu / phase.Sum.Operations * 1e6;
    };
    const TPhase& plugin = phases[0];
    const TPhase& session = phases[1];
    const TPhase& connection = phases[2];
    const TPhase& host = phases[3];
    const double pluginUs = perSignature(plugin.Sum);
    const double pluginCpu = cpuPerSignature(plugin);
    state.counters["plugin_us"] = pluginUs;
    state.counters["session_us"] = perSignature(session.Sum);
    state.counters["conn_us"] = perSignature(connection.Sum);
    state.counters["host_us"] = perSignature(host.Sum);
    state.counters["plugin_cpu_us"] = pluginCpu;
    state.counters["conn_cpu_us"] = cpuPerSignature(connection);
    state.counters["host_cpu_us"] = cpuPerSignature(host);
    state.counters["session_ratio"] = perSignature(session.Sum) / pluginUs;
    state.counters["ratio"] = perSignature(host.Sum) / pluginUs;
    state.counters["ratio_net"] =
        (perSignature(host.Sum) - perSignature(connection.Sum)) / pluginUs;
    state.counters["cpu_ratio"] = cpuPerSignature(host) / pluginCpu;
    state.counters["cpu_ratio_net"] =
        (cpuPerSignature(host) - cpuPerSignature(connection)) / pluginCpu;
}

void SignRows(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"alg", "bytes", "https", "conns"});
    for (int algorithm = 0; algorithm < static_cast<int>(std::size(Algorithms)); ++algorithm)
        for (const int size : Sizes)
            for (int protocol = Http; protocol <= HttpsResumed; ++protocol)
                for (const int connections : {1, 8})
                    benchmark->Args({algorithm, size, protocol, connections});
    benchmark->Iterations(Rounds)->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Sign)->Apply(SignRows);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The client's close_notify may meet a socket the host has already closed.
    std::signal(SIGPIPE, SIG_IGN);
    PrivateEnvironment();
    int result = 0;
    try {
        Bench = std::make_unique<TBench>();
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_api_sign: %s\n", e.what());
        result = 1;
    }
    Bench.reset();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(WorkFolder(), ignored);
    return result;
}
