#include "InitSSL_TestSupport.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <chrono>
#include <filesystem>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/PrivateFiles.h"
#include "support/Loopback.h"
#include "tools/QxSysTools.h"

namespace nelvo::test {

namespace {

std::vector<std::string> ListNames(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        names.push_back(entry.path().filename().string());
    return names;
}

void RunClient(platform::SocketHandle fd, const ClientPlan& plan, const std::string& request,
               ClientOutcome& outcome) {
    // The server may close first; the client's writes then fail instead of ending the run.
    platform::ScopedSigPipeBlock noSigPipe;
    SetReceiveTimeout(fd, std::chrono::seconds(10));
    if (plan.sendPlainHttp) SendAll(fd, "GET /api/v1/version HTTP/1.0\r\n\r\n");
    if (plan.sendPlainHttp || plan.sendNothing) {
        ReadToClose(fd, std::chrono::seconds(10));
        return;
    }
    ossl::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (plan.version != 0) {
        SSL_CTX_set_security_level(ctx.get(), 0);
        SSL_CTX_set_min_proto_version(ctx.get(), plan.version);
        SSL_CTX_set_max_proto_version(ctx.get(), plan.version);
    }
    if (!plan.caPem.empty()) {
        auto bio = ossl::MemoryBio(plan.caPem);
        ossl::X509Ptr ca(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), ca.get());
    }
    ossl::SslPtr ssl(SSL_new(ctx.get()));
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    if (X509_VERIFY_PARAM_set1_ip_asc(param, plan.expectName.c_str()) != 1) {
        ERR_clear_error();
        SSL_set_tlsext_host_name(ssl.get(), plan.expectName.c_str());
        SSL_set1_host(ssl.get(), plan.expectName.c_str());
    }
    SSL_set_fd(ssl.get(), static_cast<int>(fd));
    outcome.handshake = SSL_connect(ssl.get()) == 1;
    outcome.verifyResult = SSL_get_verify_result(ssl.get());
    if (outcome.handshake) {
        if (!request.empty())
            SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
        char buffer[256];
        int n;
        while ((n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0)
            outcome.received.append(buffer, n);
    }
    ERR_clear_error();
}

}  // namespace

bool SslTest::Logged(const std::string& message, bool error) const {
    for (const SslLogLine& line : Lines())
        if (line.message == message && line.error == error) return true;
    return false;
}

SslLogLine SslTest::LineStartingWith(const std::string& text) const {
    for (const SslLogLine& line : Lines())
        if (line.message.rfind(text, 0) == 0) return line;
    ADD_FAILURE() << "no log line starting with " << text;
    return {};
}

std::vector<std::string> SslTest::TempFiles() const {
    std::vector<std::string> files;
    const std::string tmp = dir_ / "tmp";
    for (const std::string& folder : ListNames(tmp)) {
        if (folder.rfind("nelvo-tls-", 0) != 0) continue;
        for (const std::string& name : ListNames(dir_ / ("tmp/" + folder)))
            files.push_back(dir_ / ("tmp/" + folder + "/" + name));
    }
    return files;
}

// The server's end is accepted as the web service accepts its connections.
TLoopback::TLoopback() {
    int error = 0;
    const platform::TSocket listener = platform::ListenOnLocalhost(0, 0, error);
    if (!listener.Valid()) ADD_FAILURE() << "cannot listen on loopback: " << error;
    client_ = ConnectLoopback(platform::LocalPort(listener.Handle()));
    if (!client_.Valid()) ADD_FAILURE() << "cannot connect on loopback";
    server_ = platform::AcceptConnection(listener.Handle(), error);
}

void TLoopback::ShutdownServer() {
#ifdef _WIN32
    ::shutdown(server_.Handle(), SD_BOTH);
#else
    ::shutdown(server_.Handle(), SHUT_RDWR);
#endif
}

TSslClient::TSslClient(platform::SocketHandle fd, ClientPlan plan, std::string request)
    : thread_([this, fd, plan = std::move(plan), request = std::move(request)] {
          RunClient(fd, plan, request, outcome_);
      }) {}

TSslClient::~TSslClient() {
    if (thread_.joinable()) thread_.join();
}

ClientOutcome TSslClient::Join() {
    thread_.join();
    return outcome_;
}

const std::string& Text(const TsslTexts& texts, TsslResource resource) {
    return texts[static_cast<int>(resource)];
}

}  // namespace nelvo::test
