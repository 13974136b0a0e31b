// Stands for an installer in the update tests (and, stamped with another version, for the
// running program). Started, it writes what it was started with to its own path + ".args": one
// argument a line, then facts about how it was started, and ends. The file appears whole (it is
// written aside and renamed), so a test that sees it can read it. With NELVO_TEST_INSTALLER_HOLD
// naming a file it then keeps running until that file exists (a minute at most), and ends with
// the exit code NELVO_TEST_INSTALLER_EXIT (0 without it): an installer at work, then its end.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 1) return 1;
    std::string text;
    for (int i = 1; i < argc; ++i) text += std::string("arg=") + argv[i] + "\n";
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

    const std::string marker = std::string(argv[0]) + ".args";
    const std::string staging = marker + ".new";
    std::FILE* file = std::fopen(staging.c_str(), "w");
    if (!file) return 1;
    std::fputs(text.c_str(), file);
    std::fclose(file);
    if (std::rename(staging.c_str(), marker.c_str()) != 0) return 1;
    if (const char* hold = std::getenv("NELVO_TEST_INSTALLER_HOLD")) {
        for (int i = 0; i < 12000 && access(hold, F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const char* code = std::getenv("NELVO_TEST_INSTALLER_EXIT");
    return code ? std::atoi(code) : 0;
}
