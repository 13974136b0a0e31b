/*
 * Runs the program under test as a child process in a throwaway sandbox folder, either natively or
 * through Wine when an environment variable names a Windows build folder. Sandbox creates the
 * folders (under Wine, a private prefix copied from a shared template), builds the command line
 * and a filtered environment, and runs short invocations to completion. HostProcess owns one
 * long-running child, keeps its reaped status and ends it when destroyed. RunningHost chains these
 * steps: sandbox, CA export, INI, optional preparation, start, then polling until both HTTP and
 * HTTPS answer. Every wait passes through Scaled, and the process-wide lookups are computed once
 * on first use and cached.
 */
#include "support/E2eHost.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/E2eFiles.h"
#include "support/E2eNet.h"
#include "support/E2eTls.h"

// The test process's own environment, which Environment() copies apart from the names the sandbox
// overrides.
extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The factors multiply: a base of 20s under Wine in a ThreadSanitizer build becomes 20 × 2 × 6 =
// 240s, and natively under AddressSanitizer it becomes 60s.
Millis Scaled(Millis base) {
    // Wine emulates the system calls of every connection, some of them slowly.
    if (WindowsHost()) base *= 2;
#if defined(__SANITIZE_THREAD__)
    return base * 6;
#elif defined(__SANITIZE_ADDRESS__)
    return base * 3;
#else
    return base;
#endif
}

namespace {

// The Windows build's folder, or empty.
const std::string& WindowsBuild() {
    // Read once and made absolute, so appending "/bin/..." later gives the same path wherever the
    // working directory is. An unset or empty variable yields an empty string, which WindowsHost()
    // reads as a native run.
    static const std::string folder = [] {
        const char* value = std::getenv("NELVO_E2E_WINDOWS");
        return value && *value ? fs::absolute(value).lexically_normal().string() : std::string();
    }();
    return folder;
}

std::string WineRun() {
    return std::string(NELVO_SOURCE_DIR) + "/scripts/wine-run.sh";
}

// A Windows ready to copy, made once per Windows build by the script that runs its programs.
const std::string& TemplatePrefix() {
    // The script is run with a command that does nothing, only so that it creates the prefix. If
    // that throws, the static is left uninitialised and the next call tries again.
    static const std::string prefix = [] {
        // The unit tests' prefix holds what they leave behind; the sandboxes start from a clean
        // one.
        const std::string path = WindowsBuild() + "/e2e-wineprefix";
        const std::string made = WineRun() + " --prefix=" + path + " cmd /c exit >/dev/null 2>&1";
        if (std::system(made.c_str()) != 0)
            throw std::runtime_error("cannot make the Wine prefix " + path);
        return path;
    }();
    return prefix;
}

// The account Wine names the user's profile folder after.
std::string WineUser() {
    const char* user = std::getenv("USER");
    if (user && *user) return user;
    // With no USER set, the account is "root" for uid 0 and otherwise the uid as decimal text.
    return ::getuid() == 0 ? "root" : std::to_string(::getuid());
}

// A prefix of the sandbox's own: the system files are links to the template's (Wine never
// writes them), the registry and the user's folders are copies, since the program writes there.
std::string CopyPrefix(const std::string& root) {
    const std::string prefix = root + "/wine";
    const std::string& from = TemplatePrefix();
    fs::create_directories(prefix);
    // Top-level entries other than drive_c, such as the registry files, are copied in full.
    // Symlinks stay links and are not followed.
    for (const auto& entry : fs::directory_iterator(from)) {
        const fs::path target = fs::path(prefix) / entry.path().filename();
        if (entry.path().filename() == "drive_c") continue;
        fs::copy(entry.path(), target,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    fs::create_directories(prefix + "/drive_c");
    // Only "users" is really copied. Every other entry is rebuilt as folders of hard links, which
    // share their content with the template, so those files must never be written through the
    // sandbox.
    for (const auto& entry : fs::directory_iterator(from + "/drive_c")) {
        const fs::path target = fs::path(prefix) / "drive_c" / entry.path().filename();
        const auto how = entry.path().filename() == "users"
                             ? fs::copy_options::recursive
                             : fs::copy_options::recursive | fs::copy_options::create_hard_links;
        fs::copy(entry.path(), target, how | fs::copy_options::copy_symlinks);
    }
    // What earlier runs in the template left in the user's temporary folder is not this test's.
    const fs::path temp = fs::path(prefix) / "drive_c/users" / WineUser() / "Temp";
    // Removed and then recreated, so the folder exists but holds nothing from the template.
    fs::remove_all(temp);
    fs::create_directories(temp);
    return prefix;
}

}  // namespace

std::string AnsweringProgram() {
    return WindowsHost() ? WindowsBuild() + "/bin/nelvo-host-answering.exe"
                         : NELVO_ANSWERING_PROGRAM;
}

std::string KeytoolProgram() {
    return WindowsHost() ? WindowsBuild() + "/bin/nelvo-keytool.exe" : NELVO_KEYTOOL_PROGRAM;
}

bool WindowsHost() {
    return !WindowsBuild().empty();
}

std::string HostPath(const std::string& path) {
    if (!WindowsHost()) return path;
    // For example, /tmp/box/ca.pem becomes Z:\tmp\box\ca.pem. A relative path is first resolved
    // against the current directory.
    std::string windows = "Z:" + fs::absolute(path).lexically_normal().string();
    for (char& c : windows)
        if (c == '/') c = '\\';
    return windows;
}

int OrderlyEndSignal() {
    return WindowsHost() ? SIGINT : SIGTERM;
}

const std::string& HostProgram() {
    static const std::string program = [] {
        const char* override = std::getenv("NELVO_E2E_HOST");
        // Precedence: an explicit NELVO_E2E_HOST, then the Windows build's executable, then the
        // path fixed at build time.
        std::string path = override && *override ? override
                           : WindowsHost()       ? WindowsBuild() + "/bin/nelvo-host.exe"
                                                 : NELVO_HOST_PROGRAM;
        if (!fs::exists(path)) throw std::runtime_error("program not found: " + path);
        // A settings file beside the program wins over the sandbox's: every test would run
        // with someone else's ports, domains and log.
        const fs::path beside = fs::path(path).parent_path() / "nelvo-host.ini";
        if (fs::exists(beside))
            throw std::runtime_error(
                "refusing to run: " + beside.string() +
                " lies beside the program and would replace the test's settings");
        return path;
    }();
    return program;
}

// The condition is checked once more at the deadline, so a success that lands during the last
// sleep still counts. With a 100ms timeout and the default 20ms step, that gives about six checks.
bool WaitFor(const std::function<bool()>& condition, Millis timeout, Millis step) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (Clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(step);
    }
}

// --- spawning ----------------------------------------------------------------------------------

namespace {

// Names the program expands or reads for its folders; a value from the test's own environment
// would lead it out of the sandbox.
bool IsSandboxedName(const std::string& name) {
    static const char* const names[] = {"HOME",
                                        "XDG_CONFIG_HOME",
                                        "XDG_RUNTIME_DIR",
                                        "XDG_DATA_HOME",
                                        "XDG_CACHE_HOME",
                                        "XDG_STATE_HOME",
                                        "TMPDIR",
                                        "TMP",
                                        "TEMP",
                                        "APPDATA",
                                        "LOCALAPPDATA",
                                        "DISPLAY",
                                        "WAYLAND_DISPLAY",
                                        "QT_QPA_PLATFORM",
                                        "XDG_SESSION_TYPE",
                                        "NELVO_KEYSTORE",
                                        "NELVO_AUTHORITY_STORE"};
    std::string upper = name;
    // The comparison ignores case, so an outer "Temp" or "tmp" is dropped just like "TEMP".
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* n : names)
        if (upper == n) return true;
    return false;
}

// Holds its own copies of the strings plus the null-terminated pointer array that execve expects.
// texts_ is complete before any pointer is taken, so the pointers stay valid for the object's
// lifetime.
struct CStrings {
    explicit CStrings(const std::vector<std::string>& texts) : texts_(texts) {
        for (auto& t : texts_) pointers_.push_back(t.data());
        pointers_.push_back(nullptr);
    }
    char* const* Get() { return pointers_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
};

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& outputFile) {
    // Both arrays are built before fork so the child needs no allocation, which is not
    // async-signal-safe.
    CStrings args(argv);
    CStrings envp(env);
    // O_APPEND keeps earlier output when a file is reused. O_CLOEXEC stops these descriptors from
    // leaking into other children, and the copies made by dup2 drop that flag, so they survive
    // exec as stdin, stdout and stderr.
    const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0) throw std::runtime_error("cannot open " + outputFile);
    const pid_t pid = ::fork();
    // In the child, close_range from 3 upward closes every other inherited descriptor. If execve
    // fails, the child exits with 127, which the parent sees as an ordinary exit code of 127.
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a crashed test runner takes the program along
        ::syscall(SYS_close_range, 3u, ~0u, 0u);
        ::execve(argv[0].c_str(), args.Get(), envp.Get());
        ::_exit(127);
    }
    ::close(out);
    ::close(in);
    // This check comes after both closes, so a failed fork does not leave the descriptors open.
    if (pid < 0) throw std::runtime_error("fork failed");
    return pid;
}

// One counter shared by every sandbox and thread, so concurrent Run calls get distinct file names.
std::atomic<int> outputCounter{0};

}  // namespace

// For example, exit(3) gives 3, death by SIGKILL gives -9, and a stopped or continued status gives
// -1.
int DecodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

// --- Sandbox -----------------------------------------------------------------------------------

Sandbox::Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "nelvo-e2e-XXXXXX").string();
    // mkdtemp rewrites the six X's in place, which is why the string's own buffer is passed.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    program_ = HostProgram();
    // The prefix must exist before the folders below are created, because under Wine Home() and
    // Tmp() lie inside it.
    if (WindowsHost()) winePrefix_ = CopyPrefix(root_);
    for (const auto& dir : {Home(), Config(), Runtime(), Tmp(), root_ + "/tmp"})
        fs::create_directories(dir);
    // The runtime folder must be owner-only (0700), as the XDG base directory rules require of
    // XDG_RUNTIME_DIR.
    fs::permissions(Runtime(), fs::perms::owner_all, fs::perm_options::replace);
}

std::string Sandbox::Home() const {
    return WindowsHost() ? winePrefix_ + "/drive_c/users/" + WineUser() : root_ + "/home";
}

std::string Sandbox::Config() const {
    return WindowsHost() ? Home() + "/AppData/Roaming" : root_ + "/home/.config";
}

std::string Sandbox::LocalStorageDir() const {
    return WindowsHost() ? Home() + "/AppData/Local/Google/Chrome/User Data/Default/Local Storage"
                         : Config() + "/google-chrome/Default/Local Storage";
}

std::string Sandbox::Tmp() const {
    return WindowsHost() ? Home() + "/Temp" : root_ + "/tmp";
}

std::vector<std::string> Sandbox::CommandLine(const std::vector<std::string>& args) const {
    return CommandLineOf(program_, args);
}

std::vector<std::string> Sandbox::CommandLineOf(const std::string& program,
                                                const std::vector<std::string>& args) const {
    std::vector<std::string> argv;
    // Under Wine the argument list reads: script, "--prefix=<root>/wine", program, then the
    // arguments.
    if (WindowsHost()) argv = {WineRun(), "--prefix=" + winePrefix_};
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::string Sandbox::PluginDataDir() const {
    return Home() + (WindowsHost() ? "/AppData/Local/NelvoPlugin" : "/.local/share/NelvoPlugin");
}

Sandbox::~Sandbox() {
    // The prefix's own Windows server would linger for a few seconds after its last program.
    if (!winePrefix_.empty())
        std::system(("WINEPREFIX='" + winePrefix_ + "' wineserver -k >/dev/null 2>&1").c_str());
    // A failed test keeps its sandbox (settings, logs, program output) for a closer look.
    if (::testing::Test::HasFailure()) {
        std::cerr << "sandbox kept for the failed test: " << root_ << "\n";
        return;
    }
    // The error_code overload is used so that a failed removal never throws from a destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void Sandbox::WriteIni(int httpPort, int httpsPort, bool withLog, const std::string& extra) {
    std::ostringstream ini;
    // The log path is written as the program sees it, so the Windows build gets a Z: path.
    if (withLog) ini << "[Log]\nFileName=" << HostPath(LogFile()) << "\n\n";
    ini << "[Server_HTTP]\nPort=" << httpPort << "\n\n";
    ini << "[Server_HTTPS]\nPort=" << httpsPort << "\n";
    if (!extra.empty()) ini << "\n" << extra;
    fs::create_directories(SettingsDir());
    WriteFile(IniPath(), ini.str());
}

void Sandbox::UseLoneCopyOfProgram() {
    const std::string dir = root_ + "/lone";
    fs::create_directories(dir);
    const std::string name = fs::path(HostProgram()).filename().string();
    // copy_file is used without an overwrite option, so a second call throws on the existing copy.
    // The copy is always taken from HostProgram(), which replaces any path set by UseProgram.
    fs::copy_file(HostProgram(), dir + "/" + name);
    program_ = dir + "/" + name;
}

void Sandbox::SetEnv(const std::string& name, const std::string& value) {
    // Appended after the sandbox's own variables. A name given twice appears twice in the list.
    extraEnv_.push_back(name + "=" + value);
}

void Sandbox::CreateLocalStorageDir() const {
    fs::create_directories(LocalStorageDir());
}

std::vector<std::string> Sandbox::Environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // The name is the text before the first '='; an entry with no '=' is compared whole.
        if (!IsSandboxedName(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    env.push_back("HOME=" + Home());
    env.push_back("XDG_CONFIG_HOME=" + Config());
    env.push_back("XDG_RUNTIME_DIR=" + Runtime());
    env.push_back("XDG_DATA_HOME=" + Home() + "/.local/share");
    env.push_back("XDG_CACHE_HOME=" + Home() + "/.cache");
    // Under Wine this is Wine's own temporary folder, not the program's (that is in the prefix).
    env.push_back("TMPDIR=" + root_ + "/tmp");
    env.insert(env.end(), extraEnv_.begin(), extraEnv_.end());
    return env;
}

Sandbox::RunResult Sandbox::Run(const std::vector<std::string>& args, Millis timeout) const {
    // Each run gets its own file, such as run-1.out and then run-2.out.
    const std::string output = root_ + "/run-" + std::to_string(++outputCounter) + ".out";
    RunResult result;
    const pid_t pid = Spawn(CommandLine(args), Environment(), output);
    int status = 0;
    const bool ended =
        WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, Scaled(timeout));
    if (ended) {
        result.code = DecodeStatus(status);
    } else {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        result.code = -1000;
    }
    result.output = ReadFile(output);
    return result;
}

void Sandbox::ExportCa() const {
    const RunResult run = Run({"--export-ca", HostPath(CaFile())});
    // Both the exit code and the PEM marker in the file are checked, so an exit 0 that wrote no
    // certificate still fails.
    if (run.code != 0 ||
        ReadFile(CaFile()).find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        throw std::runtime_error("--export-ca failed with code " + std::to_string(run.code) +
                                 ":\n" + run.output);
}

// --- HostProcess -------------------------------------------------------------------------------

HostProcess::HostProcess(const Sandbox& sandbox, const std::vector<std::string>& args,
                         const std::string& outputFile)
    : outputFile_(outputFile) {
    pid_ = Spawn(sandbox.CommandLine(args), sandbox.Environment(), outputFile_);
}

HostProcess::~HostProcess() {
    // Once status_ is set, the child has already been reaped by Running, WaitExit or Terminate, so
    // there is nothing to end or report.
    if (status_) return;
    const bool hadToKill = !WaitExitAfterSignal();
    if (hadToKill) {
        ADD_FAILURE() << "nelvo-host did not end within its time after SIGTERM; killed.\n"
                      << Output();
    } else if (*status_ != 0) {
        // Any non-zero status counts as a failure here, including a negative one for a signal.
        ADD_FAILURE() << "nelvo-host ended with " << *status_ << " after SIGTERM.\n" << Output();
    }
}

// Returns true whenever the program ends within the scaled 15s, whatever its code. Only the kill
// path returns false, after reaping, so status_ then holds -9.
bool HostProcess::WaitExitAfterSignal() {
    Signal(OrderlyEndSignal());
    if (WaitExit(Scaled(15s))) return true;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = DecodeStatus(status);
    return false;
}

bool HostProcess::Running() {
    if (status_) return false;
    int status = 0;
    // waitpid reaps the child, so its status must be stored now; a second waitpid on that pid
    // cannot return it again.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = DecodeStatus(status);
        return false;
    }
    return true;
}

std::optional<int> HostProcess::WaitExit(Millis timeout) {
    // Returns status_ whether or not WaitFor timed out, so an empty result means the program is
    // still running.
    WaitFor([&] { return !Running(); }, timeout);
    return status_;
}

void HostProcess::Signal(int sig) const {
    // No signal is sent once the child is reaped, because its pid may by then belong to another
    // process.
    if (!status_) ::kill(pid_, sig);
}

std::string HostProcess::Output() const {
    return ReadFile(outputFile_);
}

int HostProcess::Terminate() {
    // Both branches of WaitExitAfterSignal leave status_ set, so the dereference that follows is
    // always valid.
    if (!status_) WaitExitAfterSignal();
    return *status_;
}

// --- RunningHost -------------------------------------------------------------------------------

RunningHost::RunningHost() : RunningHost(Options{}) {}

RunningHost::RunningHost(const Options& options) {
    // Two consecutive free ports: base for HTTP and base + 1 for HTTPS.
    const int base = FreePortRun(2);
    Init(base, base + 1, options);
}

RunningHost::RunningHost(int httpPort, int httpsPort, const Options& options) {
    Init(httpPort, httpsPort, options);
}

RunningHost::~RunningHost() = default;

void RunningHost::Init(int httpPort, int httpsPort, const Options& options) {
    options_ = options;
    sandbox_ = std::make_unique<Sandbox>();
    // Switched before ExportCa, so the export also runs the lone copy.
    if (options.withoutPlugin) sandbox_->UseLoneCopyOfProgram();
    // Exported before the INI exists, so that this run of the program writes no log of its own.
    sandbox_->ExportCa();
    // For example, iniHttpPort 8080 with httpPort 8090 writes 8080 into the INI while the harness
    // waits on 8090.
    sandbox_->WriteIni(options.iniHttpPort ? options.iniHttpPort : httpPort,
                       options.iniHttpsPort ? options.iniHttpsPort : httpsPort, options.log,
                       options.extraIni);
    if (options.localStorage) sandbox_->CreateLocalStorageDir();
    // Called after the INI is written and before the start, so prepare can change or replace any
    // of those files.
    if (options.prepare) options.prepare(*sandbox_);
    Start(httpPort, httpsPort);
}

void RunningHost::Start(int httpPort, int httpsPort) {
    httpPort_ = httpPort;
    httpsPort_ = httpsPort;
    // Calling Start again appends to the same host.out. The new process is built before the
    // assignment destroys the old one, whose destructor then ends the old program.
    process_ =
        std::make_unique<HostProcess>(*sandbox_, options_.args, sandbox_->Root() + "/host.out");
    bool exited = false;
    const bool ready = WaitFor(
        [&] {
            exited = !process_->Running();
            if (exited) return true;
            AdoptPrintedPorts();
            return Answers();
        },
        Scaled(20s), 50ms);
    if (exited || !ready)
        throw std::runtime_error(std::string(exited ? "nelvo-host ended during start-up"
                                                    : "nelvo-host did not answer in time") +
                                 "\n" + Describe());
}

// Another test may take a port between its choice and the host's start; the host then moves
// upward and says where it listens. The printed ports are the ones to ask.
void RunningHost::AdoptPrintedPorts() {
    const std::string output = process_->Output();
    const auto portAfter = [&](const std::string& prefix, int& port) {
        const std::size_t at = output.find(prefix);
        if (at == std::string::npos) return;
        std::size_t end = at + prefix.size();
        int value = 0;
        while (end < output.size() && std::isdigit(static_cast<unsigned char>(output[end])) &&
               value < 65536)
            value = value * 10 + (output[end++] - '0');
        if (value > 0 && value < 65536 && end < output.size() && output[end] == '/') port = value;
    };
    portAfter("  HTTP:      http://localhost:", httpPort_);
    portAfter("  HTTPS:     https://nelvo-plugin.localhost:", httpsPort_);
}

bool RunningHost::Answers() const {
    const auto timeout = Scaled(3s);
    try {
        // Plain HTTP is probed first. An exception there usually means the listener is not up yet,
        // so HTTPS is not tried.
        const RawReply raw = Exchange(httpPort_, TrustedGet("/api/v1/version"), timeout);
        auto plain = ParseReply(raw.bytes);
        if (!plain || plain->status != 200) {
            lastProbe_ = "HTTP reply: " + raw.bytes.substr(0, 200);
            return false;
        }
    } catch (const std::exception& e) {
        lastProbe_ = std::string("HTTP: ") + e.what();  // not listening yet
        return false;
    }
    TlsReply tls =
        TlsExchange(httpsPort_, sandbox_->CaFile(), TrustedGet("/api/v1/version"), timeout);
    auto secure = ParseReply(tls.bytes);
    // HTTPS succeeds only with a completed handshake against the exported CA and a status of 200.
    if (tls.handshake && secure && secure->status == 200) return true;
    // Records either the TLS error or the start of the reply, cut to 200 bytes, for Describe().
    lastProbe_ = "HTTPS: " + (tls.error.empty() ? "reply " + tls.bytes.substr(0, 200) : tls.error);
    return false;
}

std::string RunningHost::Describe() const {
    std::ostringstream text;
    text << "HTTP port " << httpPort_ << ", HTTPS port " << httpsPort_ << ", sandbox "
         << sandbox_->Root() << "\nlast readiness probe: " << lastProbe_
         << "\n--- program output ---\n"
         << (process_ ? process_->Output() : std::string());
    return text.str();
}

}  // namespace e2e
