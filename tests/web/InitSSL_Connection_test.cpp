// The material as the HTTPS connections use it: temporary files, the handshake over a real
// loopback connection, clean-up at program end, and the OpenSSL status lines.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>

#include "InitSSL_TestSupport.h"
#include "platform/Platform.h"
#include "platform/PrivateFiles.h"
#include "settings/U_Settings.h"
#include "tools/QxSysTools.h"
#include "web/U_InitSSL_Internal.h"

namespace nelvo::test {
namespace {

std::string StoredCA() {
    return ReadFile(SSLMaterialFile(TsslResource::sslCertCA));
}

// Serves one connection: handshake, then a short greeting so the client sees the channel work.
ClientOutcome Serve(TLoopback& loop, ClientPlan plan, bool& accepted, int timeoutMs = 10000) {
    TSslClient client(loop.Client(), std::move(plan));
    TsslContext tls;
    ossl::SslPtr ssl = AcceptSSL(loop.Server(), tls, timeoutMs);
    accepted = ssl != nullptr;
    if (ssl) {
        SSL_write(ssl.get(), "hello", 5);
        SSL_shutdown(ssl.get());
    }
    loop.ShutdownServer();
    return client.Join();
}

using SslConnectionTest = SslTest;

TEST_F(SslConnectionTest, ClientTrustingTheCAIsServedUnderEveryServiceName) {
    PrepareSSLData();
    for (const std::string& name :
         {std::string(ServiceHostName), std::string("localhost"), std::string("127.0.0.1")}) {
        SCOPED_TRACE(name);
        TLoopback loop;
        bool accepted = false;
        const ClientOutcome outcome = Serve(loop, {StoredCA(), name}, accepted);
        EXPECT_TRUE(accepted);
        EXPECT_TRUE(outcome.handshake);
        EXPECT_EQ(outcome.verifyResult, X509_V_OK);
        EXPECT_EQ(outcome.received, "hello");
#ifndef _WIN32
        // The socket goes back to the exchange in the mode it came in (Windows cannot tell a
        // socket's mode).
        EXPECT_EQ(::fcntl(loop.Server(), F_GETFL) & O_NONBLOCK, 0);
#endif
    }
    EXPECT_TRUE(Logged("Accepting SSL connection ..."));
    EXPECT_TRUE(Logged("Initializing SSL connection..."));
    EXPECT_TRUE(Logged("SSL connection initialized!"));
}

// Old protocol versions are refused by the listener itself, whatever the system's OpenSSL
// configuration allows; renegotiation, a way to make the server work hard, is off.
TEST_F(SslConnectionTest, TlsOneTwoIsTheLowestVersionSpoken) {
    PrepareSSLData();
    const struct {
        const char* name;
        int version;
        bool accepted;
    } cases[] = {
        {.name = "TLS 1.0", .version = TLS1_VERSION, .accepted = false},
        {.name = "TLS 1.1", .version = TLS1_1_VERSION, .accepted = false},
        {.name = "TLS 1.2", .version = TLS1_2_VERSION, .accepted = true},
        {.name = "TLS 1.3", .version = TLS1_3_VERSION, .accepted = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TLoopback loop;
        bool accepted = !c.accepted;
        ClientPlan plan{StoredCA(), ServiceHostName};
        plan.version = c.version;
        const ClientOutcome outcome = Serve(loop, plan, accepted, 2000);
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(outcome.handshake, c.accepted);
        EXPECT_EQ(outcome.received, c.accepted ? "hello" : "");
    }
    TsslContext tls;
    InitSSL(tls);
    ASSERT_TRUE(tls.Context);
    ossl::SslPtr probe(SSL_new(tls.Context.get()));
    ASSERT_TRUE(probe);
    EXPECT_EQ(SSL_get_min_proto_version(probe.get()), TLS1_2_VERSION);
    EXPECT_NE(SSL_get_options(probe.get()) & SSL_OP_NO_RENEGOTIATION, 0u);
}

struct RefusedCase {
    const char* name;
    ClientPlan plan;
};

TEST_F(SslConnectionTest, FailedHandshakesAreLoggedAndGetNoReply) {
    PrepareSSLData();
    const std::vector<RefusedCase> cases = {
        {.name = "client does not trust the CA",
         .plan = {.caPem = "", .expectName = ServiceHostName}},
        {.name = "plain HTTP on the HTTPS port",
         .plan = {.caPem = "", .expectName = "", .sendPlainHttp = true}},
        {.name = "client that sends nothing",
         .plan = {.caPem = "", .expectName = "", .sendPlainHttp = false, .sendNothing = true}},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        TLoopback loop;
        bool accepted = true;
        const auto start = std::chrono::steady_clock::now();
        const ClientOutcome outcome = Serve(loop, c.plan, accepted, 500);
        EXPECT_FALSE(accepted);
        EXPECT_FALSE(outcome.handshake);
        EXPECT_EQ(outcome.received, "");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        const std::vector<SslLogLine> lines = Lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().message.rfind("Error while accepting SSL connection (", 0), 0u)
            << lines.back().message;
        EXPECT_TRUE(lines.back().error);
        EXPECT_FALSE(lines.back().detail.empty());
    }
}

TEST_F(SslConnectionTest, VanishedFilesAreMadeAgainForTheNextConnection) {
    PrepareSSLData();
    ASSERT_TRUE(SSLFilesExist());
    const std::vector<std::string> first = TempFiles();
    ASSERT_EQ(first.size(), 3u);
    ::unlink(first[1].c_str());
    EXPECT_FALSE(SSLFilesExist());

    TLoopback loop;
    bool accepted = false;
    EXPECT_TRUE(Serve(loop, {StoredCA(), "localhost"}, accepted).handshake);
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(SSLFilesExist());
    EXPECT_EQ(TempFiles().size(), 5u);  // two left of the first set, three new
    int prepared = 0;
    for (const SslLogLine& line : Lines()) prepared += line.message == "SSL data prepared!";
    EXPECT_EQ(prepared, 2);
}

TEST_F(SslConnectionTest, UnusableKeyFileFailsTheConnectionNotTheProgram) {
    PrepareSSLData();
    const std::vector<std::string> files = TempFiles();
    ASSERT_EQ(files.size(), 3u);
    WriteFile(files[2],
              "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n");  // the key, creation order
    TLoopback loop;
    bool accepted = true;
    Serve(loop, {StoredCA(), "localhost"}, accepted);
    EXPECT_FALSE(accepted);
    EXPECT_TRUE(LineStartingWith("Initializing SSL connection: Exception").error);
    EXPECT_TRUE(LineStartingWith("Error while accepting SSL connection (").error);
}

TEST_F(SslConnectionTest, MissingMaterialGivesEmptyFilesAndFailedHandshakes) {
    WriteFile(dir_ / "config", "a file where the folder should be");
    PrepareSSLData();
    EXPECT_TRUE(LineStartingWith("TLS material not available").error);
    const std::vector<std::string> files = TempFiles();
    ASSERT_EQ(files.size(), 3u);
    for (const std::string& file : files) EXPECT_EQ(ReadFile(file), "");

    TLoopback loop;
    bool accepted = true;
    Serve(loop, {"", "localhost"}, accepted);
    EXPECT_FALSE(accepted);
    EXPECT_TRUE(LineStartingWith("Error while accepting SSL connection (").error);
}

TEST_F(SslConnectionTest, StartAndTwoRestartsLeaveNineFilesAllDeletedAtEnd) {
    EXPECT_FALSE(SSLFilesExist());
    for (int start = 0; start < 3; ++start) PrepareSSLData();
    const std::vector<std::string> files = TempFiles();
    ASSERT_EQ(files.size(), 9u);
    for (const std::string& file : files) {
        EXPECT_TRUE(MatchesMask(ExtractFileName(file), "TMP?????.tmp")) << file;
#ifdef _WIN32
        // Rights are access lists on Windows: the file is ours and closed to other accounts.
        EXPECT_TRUE(platform::IsPrivateEntry(file, false)) << file;
#else
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
#endif
    }
#ifdef _WIN32
    EXPECT_TRUE(platform::IsPrivateEntry(ExtractFileDir(files[0]), true));
#else
    struct stat folder {};
    ASSERT_EQ(::stat(ExtractFileDir(files[0]).c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
#endif

    platform::DeleteFileAt(files[4]);  // gone already: reported, and the others still go
    ClearTempFiles();
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_FALSE(ExtractFileDir(files[0]).empty() ||
                 platform::EntryExists(ExtractFileDir(files[0])));
    EXPECT_TRUE(Logged("Clearing temporary files..."));
    EXPECT_TRUE(Logged("Failed to delete temporary file: " + files[4]));
    EXPECT_TRUE(Logged("Temporary files cleared!"));
    EXPECT_FALSE(SSLFilesExist());
}

TEST_F(SslConnectionTest, ClearingWithoutFilesLogsNothing) {
    ClearTempFiles();
    EXPECT_TRUE(Lines().empty());
}

TEST(OpenSSLStatus, NamesTheLoadedLibraryFiles) {
    ASSERT_TRUE(IsSSLLibraryLoaded());
    const std::string text = OpenSSLStatusText();
#ifdef _WIN32
    // OpenSSL is linked into the Windows program: both libraries were loaded from its own file.
    const std::string ssl = platform::ExeFilePath(), crypto = ssl;
#else
    const std::string ssl = GetLoadedModuleFileName(SslLibraryName());
    const std::string crypto = GetLoadedModuleFileName(CryptoLibraryName());
#endif
    ASSERT_FALSE(ssl.empty());
    ASSERT_FALSE(crypto.empty());
    EXPECT_EQ(text.rfind("Библиотеки OpenSSL загружены:\r\n\t[загружена] " + ssl + " (", 0), 0u)
        << text;
    EXPECT_NE(text.find("\r\n\t[загружена] " + crypto + " ("), std::string::npos) << text;
    EXPECT_EQ(OpenSSLStatusText(), text);
}

TEST(OpenSSLStatus, MissingLibrariesAreNamedAsNotFound) {
    ScopedEnv path("PATH", "/nonexistent");
    const std::string text =
        ssl_detail::FormatOpenSSLStatus(false, [](const std::string&) { return std::string(); });
    EXPECT_EQ(text, "Библиотеки OpenSSL не загружены!:\r\n\t" + SslLibraryName() +
                        " не найдена!\r\n\t" + CryptoLibraryName() + " не найдена!");
}

}  // namespace
}  // namespace nelvo::test
