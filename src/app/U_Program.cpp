#include "app/U_Program.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "app/U_PluginHost.h"
#include "log/U_LogFile.h"
#include "platform/Heap.h"
#include "platform/Platform.h"
#include "platform/Signals.h"
#include "platform/SingleInstance.h"
#include "platform/Threads.h"
#include "questions/U_HeadlessQuestions.h"
#include "questions/U_UserQuestions.h"
#include "routes/U_CAdES_API.h"
#include "routes/U_WebServer_Service.h"
#include "sessions/U_CAdES_Sessions.h"
#include "settings/U_HostPorts.h"
#include "update/U_AutoUpdate.h"
#include "web/U_InitSSL.h"
#include "web/U_WebServer.h"

namespace nelvo {

namespace {

// How often the main loop looks for the parameters of a later start, a signal and a stop
// request.
constexpr int MainLoopWaitMs = 100;

void Print(std::FILE* stream, const std::string& text) {
    std::fputs((text + "\n").c_str(), stream);
    std::fflush(stream);
}

// What the program sets up, and its end: the one place that decides the order in which things
// are taken down. Ending is idempotent, so an early return or an exception still ends in order.
class TProgram {
public:
    TProgram() = default;
    ~TProgram() { End(); }
    TProgram(const TProgram&) = delete;
    TProgram& operator=(const TProgram&) = delete;

    // Module set-up, in the order the modules depend on each other.
    void SetUpModules() {
        HostLoger->IsEnabled();  // the host log reads its configuration first
        HostLoger->Log(nullptr, AddressStatusText(), llProgress);
        HostLoger->Log(nullptr, OpenSSLStatusText(), llProgress);
        Server_.emplace();
        RegisterWebServerRoutes(*Server_);
        RegisterApiRoutes(*Server_);
        RegisterServiceRoutes(*Server_);
    }
    TPluginHost& CreateHost() {
        Host_ = std::make_unique<TPluginHost>(*Server_);
        return *Host_;
    }
    // The update checks, owned here so that program end stops them before anything they use.
    void StartUpdates() {
        AllowUpdates();
        StartAutoUpdate();
    }
    // The scope only: the main window starts the check when its start sequence ends.
    void AllowUpdates() {
        if (!Updates_) Updates_.emplace();
    }

    // Program end. The listeners stop first, then the connection threads still alive are woken
    // and waited for, and only then goes the host they read: none of them may outlive it. The
    // plugin is unloaded while the host exists, so that it gets WS_Shutdown. The web server
    // object, whose host slot the host leaves as it goes, goes last. The library manager's own
    // clean-up at exit releases whatever is left after the last step.
    void End() {
        Updates_.reset();
        if (Host_) Host_->Stop();
        if (Server_) Server_->FreeServerThreads();
        if (Host_) Host_->UnloadPlugin();
        Host_.reset();
        Server_.reset();
        if (std::exchange(Ended_, true)) return;
        ClearTempFiles();
        FreeHostLoger();
    }

private:
    std::optional<TScopedAutoUpdate> Updates_;
    // Made before the host and gone after it: the host is its host, and its listeners its own.
    std::optional<TWebServer> Server_;
    std::unique_ptr<TPluginHost> Host_;
    bool Ended_ = false;
};

// The start steps; a failed one is reported on the standard error stream as well: a headless
// host has no tray icon to turn red.
void StartHost(TPluginHost& host) {
    RunStartSteps(host, [](const TStartStepResult& step) {
        if (!step.Ok) Print(stderr, std::string("nelvo-host: ") + step.Failure + " (see the log)");
    });
    if (host.IsRunning()) host.SaveSettings();
}

// A log that is named but switched itself off (refused folder, planted link) must not read as
// "no log configured": its reason went to standard error or to the log's error file.
std::string LogFileText(const std::string& ini) {
    if (HostLoger->IsEnabled()) return HostLoger->FileName();
    const std::string named =
        platform::FileExists(ini) ? ReadIniString(ini, "Log", "FileName", "") : std::string();
    if (named.empty()) return "none (set [Log] FileName in " + ini + ")";
    return "off: " + named +
           " cannot be used (the reason is on standard error or in the error file)";
}

void PrintStarted(const TPluginHost& host) {
    if (!host.IsRunning()) return;
    const std::string http = std::to_string(host.Settings().Server_RPC().Port());
    const std::string https = std::to_string(host.Settings().Server_SSL().Port());
    Print(stdout, std::string(ApplicationTitle) + " is running");
    Print(stdout, "  HTTP:      http://localhost:" + http + "/api/v1/version");
    Print(stdout,
          "  HTTPS:     https://" + std::string(ServiceHostName) + ":" + https + "/api/v1/version");
    Print(stdout,
          "  Test page: https://" + std::string(ServiceHostName) + ":" + https + "/test/CAdES_COM");
    Print(stdout, "  Log file:  " + LogFileText(host.Settings().IniFileName()));
}

// What a later start handed over to a headless run: "exit" ends the program; anything else is
// only logged (there is no window to show).
bool WantsExit(const std::vector<std::string>& params) {
    if (!params.empty() && params.front() == "exit") return true;
    std::string text;
    for (const std::string& param : params) text += (text.empty() ? "" : " ") + param;
    HostLoger->Log(nullptr, "Another instance started with parameters: " + text, llProgress);
    return false;
}

// Why there is no run with windows, and what to do instead.
std::string NoDisplayText(const std::string& why) {
    return "nelvo-host: cannot show windows: " + why +
           ".\nStart it as \"nelvo-host --headless\" to run without windows (every question to the "
           "user is then refused).";
}

int RunHost(const TProgramOptions& options, IProgramShell* shell) {
    platform::TInstanceGuard guard(ChangeFileExt(ExtractFileName(GetExeFileName()), ""));
    if (!guard.IsFirst()) {
        if (!guard.SendParams(options.Params))
            Print(stderr, "nelvo-host: the running instance did not answer: " + guard.Error());
        HostLoger->Log(nullptr, "Another instance is running! Exiting...", llProgress);
        return 0;
    }
    if (!options.Params.empty() && options.Params.front() == "exit") {
        // Nothing to end: starting a host here would do the opposite of what was asked.
        Print(stderr, "nelvo-host: no running instance to end");
        return 0;
    }
    platform::TTerminationSignals signals;  // before any thread exists, the widget set's too
    platform::SetDefaultThreadStackSize(ThreadStackBytes);
    platform::TScopedHeapPolicy heap;
    IProgramShell* desktop = options.Headless ? nullptr : shell;
    if (!options.Headless) {
        const TStatus opened =
            desktop ? desktop->OpenDisplay() : TFailure{"this build has no desktop shell"};
        if (!opened) {
            Print(stderr, NoDisplayText(opened.Error()));
            return 1;
        }
    }
    std::atomic<bool> endRequested{false};
    // Made before the program, so that they end only after the last connection thread that could
    // ask. Headless, every user question is refused.
    THeadlessQuestions headless;
    TScopedUserQuestions questions(desktop ? desktop->Questions() : headless);
    std::optional<TScopedSessionList> sessions(std::in_place);  // before any connection thread
    TProgram program;
    program.SetUpModules();
    TPluginHost& host = program.CreateHost();
    // The window drives the host: it goes before the host does, also when the run raises.
    struct TWindowScope {
        IProgramShell* Shell;
        ~TWindowScope() {
            if (Shell) Shell->CloseMainWindow();
        }
    } windowScope{desktop};
    host.SetProgramEndHandler([&endRequested] { endRequested = true; });
    if (desktop) {
        program.AllowUpdates();
        bool printed = false;
        desktop->OpenMainWindow({.Host = &host,
                                 .RequestEnd = [&endRequested] { endRequested = true; },
                                 .StartUpdates = [] { StartAutoUpdate(); },
                                 .Started =
                                     [&host, printed]() mutable {
                                         if (printed || !host.IsRunning()) return;
                                         printed = true;
                                         PrintStarted(host);
                                     }});
    } else {
        StartHost(host);
        program.StartUpdates();
        PrintStarted(host);
    }
    // One look for a signal, a later start's parameters and a stop request; false ends the run.
    const auto poll = [&](int waitMs) {
        if (endRequested) return false;
        if (const int signal = signals.TakePending()) {
            HostLoger->Log(nullptr, "Signal " + std::to_string(signal) + " received, exiting",
                           llProgress);
            return false;
        }
        if (auto params = guard.WaitForParams(waitMs)) {
            if (!desktop && WantsExit(*params)) return false;
            if (desktop) desktop->OtherInstance(*params);  // the window's: show, or "exit"
        }
        return !endRequested;
    };
    if (desktop) {
        // The widget set's loop owns the main thread; it must never block in the look.
        desktop->RunMainLoop(MainLoopWaitMs, [&] { return poll(0); });
        desktop->EndQuestions();
        desktop->CloseMainWindow();
    } else {
        while (poll(MainLoopWaitMs)) {
        }
    }
    sessions.reset();  // engines end while the plugin is still loaded
    program.End();
    return 0;
}

int RunTlsCommand(const TProgramOptions& options) {
    TProgram program;
    const TResult<std::string> done = options.ExportCA   ? ExportCA(*options.ExportCA)
                                      : options.RemoveCA ? RemoveCA()
                                                         : InstallCA();
    Print(done ? stdout : stderr, done ? *done : done.Error());
    program.End();
    return done ? 0 : 1;
}

}  // namespace

namespace {

TProgramOptions Wrong(std::string why) {
    TProgramOptions options;
    options.Error = std::move(why);
    return options;
}

}  // namespace

TProgramOptions ParseProgramOptions(const std::vector<std::string>& args) {
    TProgramOptions options;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg.rfind("--", 0) != 0) {
            options.Params.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--headless") {
            options.Headless = true;
        } else if (arg == "--install-ca") {
            options.InstallCA = true;
        } else if (arg == "--remove-ca") {
            options.RemoveCA = true;
        } else if (arg == "--help") {
            options.Help = true;
        } else if (arg == "--export-ca") {
            if (i + 1 >= args.size()) return Wrong("--export-ca needs a file name");
            options.ExportCA = args[++i];
        } else if (arg.rfind("--export-ca=", 0) == 0) {
            options.ExportCA = arg.substr(12);
        } else {
            return Wrong("unknown option " + arg);
        }
    }
    if (options.ExportCA && options.ExportCA->empty())
        return Wrong("--export-ca needs a file name");
    if ((options.ExportCA ? 1 : 0) + (options.InstallCA ? 1 : 0) + (options.RemoveCA ? 1 : 0) > 1)
        return Wrong("--export-ca, --install-ca and --remove-ca are separate commands");
    return options;
}

std::string ProgramUsage() {
    return "usage: nelvo-host [--headless] [PARAMETER...]\n"
           "       nelvo-host --export-ca FILE\n"
           "       nelvo-host --install-ca\n"
           "       nelvo-host --remove-ca\n"
           "\n"
           "Runs the host (one instance per user), asking the user on the desktop; without a\n"
           "display it runs only with --headless. A later start hands its parameters to the\n"
           "running instance: \"nelvo-host exit\" ends it.\n"
           "  --headless      run without windows: every question to the user is refused\n"
           "  --export-ca F   write the local CA certificate (PEM) to F and exit\n"
           "  --install-ca    trust the local CA in the user's browser certificate stores and "
           "exit\n"
           "  --remove-ca     remove the local CA from those stores and exit (0: none holds it)";
}

int RunProgram(int argc, char** argv, IProgramShell* shell) {
    platform::UseParentConsole();
    const TProgramOptions options =
        ParseProgramOptions(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    if (!options.Error.empty()) {
        Print(stderr, "nelvo-host: " + options.Error + "\n" + ProgramUsage());
        return 2;
    }
    if (options.Help) {
        Print(stdout, ProgramUsage());
        return 0;
    }
    if (options.ExportCA || options.InstallCA || options.RemoveCA) return RunTlsCommand(options);
    return RunHost(options, shell);
}

}  // namespace nelvo
