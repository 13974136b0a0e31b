// Stands for an installer in the update tests (and, stamped with another version, for the
// running program). Started, it writes what it was started with to its own path + ".args": one
// argument a line, then facts about how it was started, and ends. The file appears whole (it is
// written aside and renamed), so a test that sees it can read it. With NELVO_TEST_INSTALLER_HOLD
// naming a file it then keeps running until that file exists (a minute at most), and ends with
// the exit code NELVO_TEST_INSTALLER_EXIT (0 without it): an installer at work, then its end.
#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>
#else
#include <dirent.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

#ifdef _WIN32
std::string Utf8(const wchar_t* text) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? static_cast<std::size_t>(size - 1) : 0, '\0');
    if (size > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

// The arguments as the system's own rules split the command line, in UTF-8: what any Windows
// program started with this line sees.
std::vector<std::string> Arguments(int, char**) {
    std::vector<std::string> args;
    int count = 0;
    wchar_t** split = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    for (int i = 0; split && i < count; ++i) args.push_back(Utf8(split[i]));
    ::LocalFree(split);
    return args;
}

// Nothing beyond the arguments: sessions, signal masks and descriptors are Linux's.
std::string Facts() {
    return {};
}
#else
std::vector<std::string> Arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

std::string Facts() {
    std::string text;
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    text += "sigterm-blocked=" + std::to_string(sigismember(&blocked, SIGTERM)) + "\n";
    text += "session=" + std::to_string(getsid(0)) + "\n";
    text += "parent=" + std::to_string(getppid()) + "\n";
    // The open descriptors, without the one that lists them.
    std::string fds;
    if (DIR* folder = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(folder)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || std::stoi(name) == dirfd(folder)) continue;
            fds += (fds.empty() ? "" : ",") + name;
        }
        closedir(folder);
    }
    text += "fds=" + fds + "\n";
    char stdinTarget[256] = {};
    const ssize_t n = readlink("/proc/self/fd/0", stdinTarget, sizeof stdinTarget - 1);
    text += std::string("stdin=") + (n > 0 ? stdinTarget : "") + "\n";
    return text;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = Arguments(argc, argv);
    if (args.empty()) return 1;
    std::string text;
    for (std::size_t i = 1; i < args.size(); ++i) text += "arg=" + args[i] + "\n";
    text += Facts();

    const std::filesystem::path marker = std::filesystem::u8path(args[0] + ".args");
    const std::filesystem::path staging = std::filesystem::u8path(args[0] + ".args.new");
    {
        std::FILE* file = nullptr;
#ifdef _WIN32
        file = ::_wfopen(staging.c_str(), L"wb");
#else
        file = std::fopen(staging.c_str(), "w");
#endif
        if (!file) return 1;
        std::fputs(text.c_str(), file);
        std::fclose(file);
    }
    std::error_code ec;
    std::filesystem::rename(staging, marker, ec);
    if (ec) return 1;
    if (const char* hold = std::getenv("NELVO_TEST_INSTALLER_HOLD")) {
        for (int i = 0; i < 12000 && !std::filesystem::exists(std::filesystem::u8path(hold), ec);
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const char* code = std::getenv("NELVO_TEST_INSTALLER_EXIT");
    return code ? std::atoi(code) : 0;
}
