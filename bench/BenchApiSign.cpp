// POST /api/v1/sign with a live key session, served by the host object over real loopback
// sockets (HTTP, and HTTPS with a full handshake per request), beside the plugin's own cost of
// the same signature measured in the same run: the four plugin commands the session sends for
// one signature (the export of data type 61, its error code, the read of "MimeCurrentData", its
// error code), as the host's writer makes them, given straight to the loaded plugin's
// WS_ExecuteEx. Between the two, the session's Sign called directly shows what the host's side
// of the plugin conversation costs, and GET /api/v1/version what a connection costs by itself.
//
// The program sets up what the host program sets up (route table, the three route modules, the
// key session registry, the connection threads, the host object with its settings, listeners
// and our reference plugin), in private HOME/XDG folders and a temporary key store; the user
// questions are answered "yes" by the program itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/U_CAdES_API.h"
#include "app/U_PluginHost.h"
#include "app/U_Program.h"
#include "engine/Base64.h"
#include "engine/Certificates.h"
#include "engine/KeyGeneration.h"
#include "keystore/KeyStore.h"
#include "log/U_LogFile.h"
#include "platform/Socket.h"
#include "platform/Threads.h"
#include "plugin/QxLibUtils.h"
#include "plugin/U_CryptLib_Parsers.h"
#include "plugin/U_Gate_CryptLib.h"
#include "plugin/U_PluginGate.h"
#include "sessions/U_CAdES_Sessions.h"
#include "ui/U_UserQuestions.h"
#include "web/U_InitSSL.h"
#include "web/U_WebServer.h"
#include "web/U_WebServer_Routes.h"
#include "web/U_WebServer_Service.h"

namespace {

using namespace nelvo;
namespace engine = nelvo::cryptoplugin;

constexpr char Origin[] = "https://bench.example";
constexpr char SignType[] = "CAdES_BES";
constexpr const char* Algorithms[] = {"RSA", "EC"};
constexpr int Https = 1;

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

// The client's TLS: no verification and no session cache, so every request makes a full
// handshake, as a browser does for its first request to the host.
SSL_CTX* ClientTls() {
    static SSL_CTX* context = [] {
        SSL_CTX* made = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_session_cache_mode(made, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(made, SSL_OP_NO_TICKET);
        return made;
    }();
    return context;
}

std::string TlsExchange(int port, const std::string& request) {
    const TFd fd(Connect(port));
    if (fd.Get() < 0) return {};
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ClientTls()), SSL_free);
    SSL_set_fd(ssl.get(), fd.Get());
    SSL_set_tlsext_host_name(ssl.get(), ServiceHostName);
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

// --- the host, as the program sets it up
// ----------------------------------------------------------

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
        std::fprintf(file, "[Server_HTTP]\nPort=%d\n[Server_HTTPS]\nPort=%d\n", HttpPort_,
                     HttpsPort_);
        std::fclose(file);

        HostLoger->IsEnabled();
        CreateServerThreads();
        Routes_.emplace();
        RegisterWebServerRoutes();
        RegisterApiRoutes();
        RegisterServiceRoutes();
        Host_ = std::make_unique<TPluginHost>(ini);
        Host_->Settings().Server().SetDomains("bench.example");
        LibManager().SetSearchPaths({NELVO_BIN_DIR});
        if (!Host_->LoadPlugin()) throw std::runtime_error("the plugin did not load");
        if (!Host_->Start()) throw std::runtime_error("the listeners did not start");
        HttpPort_ = Host_->Settings().Server_RPC().Port();
        HttpsPort_ = Host_->Settings().Server_SSL().Port();
        Execute_ = reinterpret_cast<TWS_ExecuteEx>(Host_->ProcSlots()[ppExecuteEx]);
        for (std::size_t i = 0; i < std::size(Algorithms); ++i) MakeKey(i);
    }

    // In the program's order: engines go while the plugin is loaded, listeners and connection
    // threads before the host, the host before the routes.
    ~TBench() {
        for (auto& key : Keys_) key.Direct.reset();
        Sessions_.reset();
        Host_->Stop();
        FreeServerThreads();
        Host_->UnloadPlugin();
        Host_.reset();
        Routes_.reset();
        ClearTempFiles();
        FreeHostLoger();
    }

    int Port(int protocol) const { return protocol == Https ? HttpsPort_ : HttpPort_; }
    std::string Exchange(int protocol, const std::string& request) const {
        return protocol == Https ? TlsExchange(HttpsPort_, request)
                                 : PlainExchange(HttpPort_, request);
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
            for (int protocol = 0; protocol <= Https; ++protocol) {
                std::string& request = made.SignRequests[{size, protocol}];
                request =
                    PostRequest(Port(protocol), "/api/v1/sign", SignBody(made.SessionID, data));
                CheckSignReply(Exchange(protocol, request));
            }
            auto& commands = made.PluginCommands[size];
            commands = {
                EngineCommand(id, "ExportCryptoObject",
                              {"DataType=61", "sParamData=" + data, "Flags=2"}),
                EngineCommand(id, "GetProperty", {"LastErrorCode"}),
                EngineCommand(id, "GetProperty", {"MimeCurrentData"}),
                EngineCommand(id, "GetProperty", {"LastErrorCode"}),
            };
            CheckPluginReplies(commands);
        }
    }

    static void CheckSignReply(const std::string& reply) {
        const auto body = nlohmann::json::parse(BodyOf(reply), nullptr, false);
        if (StatusOf(reply) != 200 || body.is_discarded() || !body["data"].is_array() ||
            body["data"].size() != 1 || body["data"][0]["data"].get<std::string>().empty())
            throw std::runtime_error("sign answered: " + reply.substr(0, 400));
    }

    void CheckPluginReplies(const std::array<std::string, 4>& commands) const {
        std::array<std::string, 4> results;
        for (std::size_t i = 0; i < commands.size(); ++i) {
            const auto reply = nlohmann::json::parse(Plugin(commands[i]), nullptr, false);
            if (!reply.is_discarded()) results[i] = reply.value("Result", std::string());
        }
        if (results[1] != "0" || results[2].empty() || results[3] != "0")
            throw std::runtime_error("the plugin's signature failed: " + results[1]);
    }

    int HttpPort_;
    int HttpsPort_;
    TApproveAll Approve_;
    TScopedUserQuestions Questions_;
    std::optional<TScopedSessionList> Sessions_;
    std::optional<TScopedRouteTable> Routes_;
    std::unique_ptr<TPluginHost> Host_;
    TWS_ExecuteEx Execute_ = nullptr;
    std::array<TKey, std::size(Algorithms)> Keys_;
};

std::unique_ptr<TBench> Bench;

// --- time and CPU of one run --------------------------------------------------------------------

double Seconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Counters per signature over all threads of a run: wall_us (the run's wall time divided by
// every thread's signatures), cpu_us (the whole process's CPU time less the client threads'
// own, i.e. what the host or plugin spent) and, for the rows with a client, client_cpu_us.
// Thread 0 reads the process clocks outside the start and end barriers of the run; the other
// threads add their own CPU time with a minus sign, and the counters are summed over threads.
class TRunClock {
public:
    TRunClock(const benchmark::State& state, bool clientIsWork)
        : First_(state.thread_index() == 0),
          ClientIsWork_(clientIsWork),
          Process_(First_ ? Seconds(CLOCK_PROCESS_CPUTIME_ID) : 0),
          Wall_(First_ ? Seconds(CLOCK_MONOTONIC) : 0),
          Thread_(Seconds(CLOCK_THREAD_CPUTIME_ID)) {}

    void Finish(benchmark::State& state) const {
        const double client = Seconds(CLOCK_THREAD_CPUTIME_ID) - Thread_;
        const double process = First_ ? Seconds(CLOCK_PROCESS_CPUTIME_ID) - Process_ : 0;
        const double wall = First_ ? Seconds(CLOCK_MONOTONIC) - Wall_ : 0;
        using benchmark::Counter;
        state.counters["wall_us"] = Counter(wall * 1e6, Counter::kAvgIterations);
        state.counters["cpu_us"] =
            Counter((process - (ClientIsWork_ ? 0 : client)) * 1e6, Counter::kAvgIterations);
        if (!ClientIsWork_)
            state.counters["client_cpu_us"] = Counter(client * 1e6, Counter::kAvgIterations);
        state.SetItemsProcessed(state.iterations());
    }

private:
    bool First_;
    bool ClientIsWork_;
    double Process_;
    double Wall_;
    double Thread_;
};

// --- the rows -----------------------------------------------------------------------------------

// The connection alone: the cheapest admitted request, one per connection.
void BM_Version(benchmark::State& state) {
    const int protocol = static_cast<int>(state.range(0));
    const std::string request = GetRequest(Bench->Port(protocol), "/api/v1/version");
    TRunClock clock(state, false);
    for (auto _ : state) {
        if (StatusOf(Bench->Exchange(protocol, request)) != 200) {
            state.SkipWithError("the version request failed");
            break;
        }
    }
    clock.Finish(state);
}

// The whole request: connection, admission, request record, session, questions, signature,
// result record, reply.
void BM_HostSign(benchmark::State& state) {
    const int protocol = static_cast<int>(state.range(2));
    const std::string& request = Bench->Key(static_cast<std::size_t>(state.range(0)))
                                     .SignRequests.at({static_cast<int>(state.range(1)), protocol});
    TRunClock clock(state, false);
    for (auto _ : state) {
        if (StatusOf(Bench->Exchange(protocol, request)) != 200) {
            state.SkipWithError("a sign request failed");
            break;
        }
    }
    clock.Finish(state);
    state.SetBytesProcessed(state.iterations() * state.range(1));
}

// The session's Sign called directly (no web service): the host's commands written, sent through
// its binding, the replies read, the line ends taken out; signers of one session take turns.
void BM_SessionSign(benchmark::State& state) {
    TKey& key = Bench->Key(static_cast<std::size_t>(state.range(0)));
    const std::string& data = key.SignData.at(static_cast<int>(state.range(1)));
    TRunClock clock(state, true);
    for (auto _ : state) {
        // The session's engine lock makes two signers of one session take turns; this lock only
        // keeps them in the same order as the host's requests are.
        std::lock_guard guard(key.DirectLock);
        if (key.Direct->Sign(SignType, data).empty()) {
            state.SkipWithError("no signature");
            break;
        }
    }
    clock.Finish(state);
    state.SetBytesProcessed(state.iterations() * state.range(1));
}

// The plugin alone: the four commands the session sends for one signature, the texts made once by
// the host's own writer for the direct session's engine instance, given to WS_ExecuteEx on one
// engine instance under one lock, as the session's engine lock does.
void BM_PluginSign(benchmark::State& state) {
    TKey& key = Bench->Key(static_cast<std::size_t>(state.range(0)));
    const auto& commands = key.PluginCommands.at(static_cast<int>(state.range(1)));
    TRunClock clock(state, true);
    for (auto _ : state) {
        std::lock_guard guard(key.DirectLock);
        for (const std::string& command : commands) {
            if (Bench->Plugin(command).empty()) {
                state.SkipWithError("a plugin command failed");
                break;
            }
        }
    }
    clock.Finish(state);
    state.SetBytesProcessed(state.iterations() * state.range(1));
}

void SignRows(benchmark::internal::Benchmark* benchmark, bool withProtocol) {
    if (withProtocol)
        benchmark->ArgNames({"alg", "bytes", "https"});
    else
        benchmark->ArgNames({"alg", "bytes"});
    for (int algorithm = 0; algorithm < static_cast<int>(std::size(Algorithms)); ++algorithm)
        for (const int size : Sizes) {
            if (withProtocol)
                for (int protocol = 0; protocol <= Https; ++protocol)
                    benchmark->Args({algorithm, size, protocol});
            else
                benchmark->Args({algorithm, size});
        }
    benchmark->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Version)
    ->ArgName("https")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PluginSign)->Apply([](auto* b) { SignRows(b, false); });
BENCHMARK(BM_SessionSign)->Apply([](auto* b) { SignRows(b, false); });
BENCHMARK(BM_HostSign)->Apply([](auto* b) { SignRows(b, true); });

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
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
