// The host object's start and stop over real listeners, with a private settings file,
// configuration folder and temporary folder.
#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include "platform/win32/WinText.h"
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/U_PluginHost.h"
#include "platform/Platform.h"
#include "platform/PrivateFiles.h"
#include "platform/Socket.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"
#include "support/TempDir.h"
#include "web/U_InitSSL.h"
#include "web/U_WebServer.h"

namespace nelvo::test {
namespace {

using namespace std::chrono_literals;

bool IsFolder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool Accepts(std::int32_t port, bool patient = true) {
    return ConnectLoopback(port, patient).Valid();
}

class HostLifecycleTest : public ::testing::Test {
protected:
    HostLifecycleTest()
        : config_("XDG_CONFIG_HOME", (dir_ / "config").c_str()),
          temp_("TMPDIR", dir_.Path().c_str()) {
        httpPort_ = FreePort(63000 + (platform::CurrentProcessId() * 13) % 2000);
        httpsPort_ = FreePort(httpPort_ + 1);
        WriteFile(Ini(), "[Server_HTTP]\nPort=" + std::to_string(httpPort_) +
                             "\n[Server_HTTPS]\nPort=" + std::to_string(httpsPort_) + "\n");
    }
    ~HostLifecycleTest() override {
        server_.FreeServerThreads();
        ClearTempFiles();
    }

    std::string Ini() const { return dir_ / "host.ini"; }
    std::vector<std::string> Messages() const {
        std::vector<std::string> messages;
        for (const LogLine& line : log_.Lines())
            if (line.sender == "TPluginHost") messages.push_back(line.message);
        return messages;
    }

    TempDir dir_;
    ScopedEnv config_;
    ScopedEnv temp_;
    ScopedLogLines log_;
    std::int32_t httpPort_ = 0;
    std::int32_t httpsPort_ = 0;
    TWebServer server_;  // the hosts' own; its threads end before the log does
};

TEST_F(HostLifecycleTest, StartsAndStopsBothListenersOnce) {
    TPluginHost host(server_, Ini());
    ASSERT_TRUE(host.Start());
    EXPECT_TRUE(host.IsRunning());
    EXPECT_TRUE(Accepts(httpPort_));
    EXPECT_TRUE(Accepts(httpsPort_));
    EXPECT_EQ(Messages(),
              (std::vector<std::string>{"Starting HTTP/HTTPS server...", "Starting HTTPS server...",
                                        "Starting HTTP server...", "HTTP/HTTPS server started!"}));
    log_.Clear();
    EXPECT_FALSE(host.Start()) << "already running";
    EXPECT_TRUE(Messages().empty()) << "and nothing logged";

    host.Stop();
    EXPECT_FALSE(host.IsRunning());
    EXPECT_EQ(Messages(),
              (std::vector<std::string>{"Stopping HTTP/HTTPS server...", "Stopping HTTPS server...",
                                        "Stopping HTTP server...", "HTTP/HTTPS server stopped!"}));
    EXPECT_FALSE(Accepts(httpPort_, false));
    log_.Clear();
    host.Stop();
    EXPECT_TRUE(Messages().empty());

    ASSERT_TRUE(host.Start()) << "a restart takes the same ports again";
    EXPECT_TRUE(Accepts(httpsPort_));
}

// The trust check knows the host's own ports from the listeners it runs: a port typed into the
// settings is not the host's until a restart binds it, and a stopped host has none.
TEST_F(HostLifecycleTest, ServicePortsAreThoseOfTheRunningListeners) {
    TPluginHost host(server_, Ini());
    EXPECT_EQ(host.ServicePorts().Http, 0);
    ASSERT_TRUE(host.Start());
    EXPECT_EQ(host.ServicePorts().Http, httpPort_);
    EXPECT_EQ(host.ServicePorts().Https, httpsPort_);
    host.Settings().Server_RPC().SetPort(httpPort_ + 100);
    EXPECT_EQ(host.ServicePorts().Http, httpPort_);
    host.Stop();
    EXPECT_EQ(host.ServicePorts().Http, 0);
    EXPECT_EQ(host.ServicePorts().Https, 0);
}

TEST_F(HostLifecycleTest, ABusyPortMovesAndOnlyItsSectionIsSaved) {
    int error = 0;
    const platform::TSocket taken = platform::ListenOnLocalhost(httpsPort_, 0, error);
    ASSERT_TRUE(taken.Valid());
    TPluginHost host(server_, Ini());
    ASSERT_TRUE(host.Start());
    const std::int32_t moved = host.Settings().Server_SSL().Port();
    EXPECT_GT(moved, httpsPort_);
    EXPECT_EQ(host.Settings().Server_RPC().Port(), httpPort_);
    const std::string ini = ReadFile(Ini());
    EXPECT_NE(ini.find("Port=" + std::to_string(moved)), std::string::npos) << ini;
    EXPECT_EQ(ini.find("[Server]"), std::string::npos) << "nothing else written: " << ini;
    EXPECT_EQ(ini.find("[Log]"), std::string::npos) << ini;
    EXPECT_TRUE(Accepts(moved));
}

TEST_F(HostLifecycleTest, DestroyingARunningHostFreesItsPorts) {
    {
        TPluginHost host(server_, Ini());
        ASSERT_TRUE(host.Start());
    }
    int error = 0;
    EXPECT_TRUE(platform::ListenOnLocalhost(httpPort_, 0, error).Valid());
    EXPECT_TRUE(platform::ListenOnLocalhost(httpsPort_, 0, error).Valid());
}

TEST_F(HostLifecycleTest, LastConnectFollowsAcceptedConnections) {
    TPluginHost host(server_, Ini());
    EXPECT_EQ(host.LastConnect(), std::nullopt);
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(host.Start());
    ASSERT_TRUE(Accepts(httpPort_));
    for (int i = 0; i < 200 && !host.LastConnect(); ++i) std::this_thread::sleep_for(5ms);
    const auto first = host.LastConnect();
    ASSERT_TRUE(first);
    EXPECT_GE(*first, before);
    EXPECT_LE(*first, std::chrono::steady_clock::now());
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(Accepts(httpsPort_));
    for (int i = 0; i < 200 && host.LastConnect() == first; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_GT(host.LastConnect(), first);
}

TEST_F(HostLifecycleTest, StatusTextFollowsTheHostsState) {
    TPluginHost host(server_, Ini());
    std::string text = host.StatusText();
    EXPECT_NE(text.find("Путь к хост-приложению: "), std::string::npos);
    EXPECT_NE(text.find("\r\nСервер не запущен!\r\nБиблиотека не загружена!\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Журнал не ведется!"), std::string::npos);
    ASSERT_TRUE(host.Start());
    text = host.StatusText();
    EXPECT_NE(text.find("\r\nРежим: HTTP/HTTPS\r\nПорты: " + std::to_string(httpPort_) + " / " +
                        std::to_string(httpsPort_) + "\r\n"),
              std::string::npos)
        << text;
}

TEST_F(HostLifecycleTest, ServerNameIsProgramNameAndVersion) {
    TPluginHost host(server_, Ini());
    EXPECT_EQ(host.ServerName(), "app_tests/" + GetFileVersion(GetExeFileName()));
    EXPECT_EQ(TPluginHost::LogsFolder(), ExtractFilePath(GetExeFileName()) + "Logs");
}

// Where the settings file stands when a start has to save a moved port and cannot.
enum class IniState { FolderMissing, ReadOnly, Unreadable };
enum class Busy { Http, Https, Both };

struct SaveFailureCase {
    const char* name;
    IniState ini;
    Busy busy;
};

void PrintTo(const SaveFailureCase& c, std::ostream* out) {
    *out << c.name;
}

#ifdef _WIN32
// A folder its owner may only read: an access list that grants reading and nothing else, the
// inherited entries cut off. Full control is given back when the object ends.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::string path) : path_(std::move(path)) { SetRights("FRFX"); }
    ~ReadOnlyFolder() { SetRights("FA"); }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    // Whether the fixture took: a file can no longer be made in the folder.
    bool Holds() const {
        const std::wstring probe = platform::win::Widen(path_ + "\\probe");
        const HANDLE file = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return true;
        ::CloseHandle(file);
        ::DeleteFileW(probe.c_str());
        return false;
    }

private:
    void SetRights(const std::string& rights) const {
        const std::wstring sddl =
            platform::win::Widen("D:P(A;OICI;" + rights + ";;;" + platform::CurrentUserId() + ")");
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                    &descriptor, nullptr))
            return;
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
        std::wstring name = platform::win::Widen(path_);
        ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, dacl, nullptr);
        ::LocalFree(descriptor);
    }

    std::string path_;
};
#else
// A folder nobody may write into, root included: the mode keeps users out, the immutable flag
// keeps root out. Restored when the object ends, so that the folder can be removed.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::string path) : path_(std::move(path)) {
        ::chmod(path_.c_str(), 0555);
        if (::geteuid() == 0) immutable_ = SetImmutable(true);
    }
    ~ReadOnlyFolder() {
        if (immutable_) SetImmutable(false);
        ::chmod(path_.c_str(), 0700);
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    // Whether the fixture took: a file can no longer be made in the folder.
    bool Holds() const {
        const std::string probe = path_ + "/probe";
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return true;
        ::close(fd);
        ::unlink(probe.c_str());
        return false;
    }

private:
    bool SetImmutable(bool on) const {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    }

    std::string path_;
    bool immutable_ = false;
};
#endif

class StartSaveFailureTest : public HostLifecycleTest,
                             public ::testing::WithParamInterface<SaveFailureCase> {};

// A moved port that cannot be saved (a first start on a fresh account has no settings folder
// yet) is logged, and the start goes on with the moved ports; the file is left as it was.
TEST_P(StartSaveFailureTest, TheStartGoesOnWithTheMovedPorts) {
    const SaveFailureCase& c = GetParam();
    const std::string folder = dir_ / "settings";
    std::string ini = dir_ / "settings/host.ini";
    std::unique_ptr<ReadOnlyFolder> readOnly;
    switch (c.ini) {
        case IniState::FolderMissing:
            break;
        case IniState::ReadOnly:
            ASSERT_TRUE(std::filesystem::create_directory(std::filesystem::u8path(folder)));
            std::filesystem::permissions(std::filesystem::u8path(folder),
                                         std::filesystem::perms::owner_all);
            WriteFile(ini, ReadFile(Ini()));
            ASSERT_EQ(::chmod(ini.c_str(), 0444), 0);
            readOnly = std::make_unique<ReadOnlyFolder>(folder);
            if (!readOnly->Holds())
                GTEST_SKIP() << "this file system cannot make a folder read-only";
            break;
        case IniState::Unreadable:
            // UTF-16 text: it exists, but not as anything the host can read back and save.
            ini = Ini();
            WriteFile(ini, std::string("[\0S\0e\0r\0v\0e\0r\0]\0", 16));
            ASSERT_EQ(::chmod(ini.c_str(), 0), 0);
            break;
    }
    const std::string before = ReadFile(ini);

    int error = 0;
    platform::TSocket heldHttp, heldHttps;
    if (c.busy != Busy::Https) heldHttp = platform::ListenOnLocalhost(httpPort_, 0, error);
    if (c.busy != Busy::Http) heldHttps = platform::ListenOnLocalhost(httpsPort_, 0, error);
    ASSERT_EQ(heldHttp.Valid(), c.busy != Busy::Https);
    ASSERT_EQ(heldHttps.Valid(), c.busy != Busy::Http);

    TPluginHost host(server_, ini);
    host.Settings().Server_RPC().SetPort(httpPort_);
    host.Settings().Server_SSL().SetPort(httpsPort_);
    log_.Clear();
    ASSERT_TRUE(host.Start());
    EXPECT_TRUE(host.IsRunning());

    const std::int32_t http = host.Settings().Server_RPC().Port();
    const std::int32_t https = host.Settings().Server_SSL().Port();
    EXPECT_EQ(http != httpPort_, c.busy != Busy::Https);
    EXPECT_EQ(https != httpsPort_, c.busy != Busy::Http);
    EXPECT_NE(http, https);
    EXPECT_TRUE(Accepts(http));
    EXPECT_TRUE(Accepts(https));

    std::vector<LogLine> errors;
    for (const LogLine& line : log_.Lines())
        if (line.error) errors.push_back(line);
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(log_.Lines());
    EXPECT_EQ(errors[0].sender, "TPluginHost");
    EXPECT_EQ(errors[0].message.rfind("Saving settings: Exception EFileError: ", 0), 0u)
        << errors[0].message;
    const std::vector<std::string> messages = Messages();
    EXPECT_EQ(messages.back(), "HTTP/HTTPS server started!");

    EXPECT_EQ(ReadFile(ini), before) << "the file is left as it was";
    if (c.ini == IniState::FolderMissing) {
        EXPECT_FALSE(IsFolder(folder));
    }
    // As at program end: the connections above may still be served, and their threads read the
    // host, so they go before it does.
    host.Stop();
    server_.FreeServerThreads();
}

INSTANTIATE_TEST_SUITE_P(
    HostLifecycle, StartSaveFailureTest,
    ::testing::Values(SaveFailureCase{"FolderMissingHttpBusy", IniState::FolderMissing, Busy::Http},
                      SaveFailureCase{"FolderMissingHttpsBusy", IniState::FolderMissing,
                                      Busy::Https},
                      SaveFailureCase{"FolderMissingBothBusy", IniState::FolderMissing, Busy::Both},
                      SaveFailureCase{"ReadOnlyHttpBusy", IniState::ReadOnly, Busy::Http},
                      SaveFailureCase{"ReadOnlyHttpsBusy", IniState::ReadOnly, Busy::Https},
                      SaveFailureCase{"ReadOnlyBothBusy", IniState::ReadOnly, Busy::Both},
                      SaveFailureCase{"UnreadableHttpBusy", IniState::Unreadable, Busy::Http},
                      SaveFailureCase{"UnreadableHttpsBusy", IniState::Unreadable, Busy::Https},
                      SaveFailureCase{"UnreadableBothBusy", IniState::Unreadable, Busy::Both}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nelvo::test

namespace nelvo::test {
namespace {

// The browsers' trust store on Linux is NSS's; the Windows store has a form of its own to come.
#ifndef _WIN32
// The first start sequence of a run looks whether the user's browsers trust the local CA: one
// log line and one status line while a browser does not, looked up once however often the host
// restarts, and gone on the next run after `--install-ca`.
TEST_F(HostLifecycleTest, AnUntrustedCAIsLoggedOnceAndShownUntilInstalled) {
    const std::string certutil = platform::FindExecutableOnPath(
        "certutil", platform::GetEnvironmentValue("PATH").value_or(""));
    if (certutil.empty()) GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
    ScopedEnv home("HOME", (dir_ / "home").c_str());
    ScopedEnv path("PATH", ExtractFilePath(certutil).c_str());
    ASSERT_TRUE(platform::ForceDirectories(dir_ / "home/.config/chromium"));  // no database yet
    const std::string statusLine =
        "\r\nБраузеры не доверяют сертификату\r\nхост-приложения. Выполните:\r\nnelvo-host "
        "--install-ca";
    const auto warnings = [this] {
        std::vector<std::string> found;
        for (const std::string& message : Messages())
            if (message.rfind("Browsers do not trust", 0) == 0) found.push_back(message);
        return found;
    };
    {
        TPluginHost host(server_, Ini());
        RunStartSteps(host, [](const TStartStepResult&) {});
        host.Stop();
        RunStartSteps(host, [](const TStartStepResult&) {});  // a restart looks no more
        host.WaitForBrowserTrust();
        EXPECT_NE(host.StatusText().find(statusLine), std::string::npos) << host.StatusText();
        EXPECT_EQ(warnings(),
                  std::vector<std::string>{
                      "Browsers do not trust the host's CA in: " +
                      dir_ / "home/.pki/nssdb. To trust it, run: nelvo-host --install-ca"});
        EXPECT_FALSE(platform::EntryExists(dir_ / "home/.pki")) << "the look-up made nothing";
    }
    const TResult<std::string> installed = InstallCA();
    ASSERT_TRUE(installed) << installed.Error();
    log_.Clear();
    TPluginHost host(server_, Ini());
    RunStartSteps(host, [](const TStartStepResult&) {});
    host.WaitForBrowserTrust();
    EXPECT_EQ(host.StatusText().find(statusLine), std::string::npos) << host.StatusText();
    EXPECT_TRUE(warnings().empty());
}
#endif

}  // namespace
}  // namespace nelvo::test
