// Starting a program in a session of its own with a clean start: the installer an update runs,
// which goes on (and may end this program) after we let go of it, but whose end we watch while
// we live, since the update's lock of the local API lasts exactly as long as the installer runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace nelvo::platform {

// Starts the program (an absolute path, no search) with its arguments as a child of ours and
// returns without waiting for it. The child's process id once the program itself runs; the
// reason when it could not be started (nothing is left behind then). The
// program gets a session of its own (signals meant for ours do not reach it), the default signal
// handling and an empty signal mask, standard input and output on /dev/null, and none of our
// other open files. Its end must be collected with ChildEnded, or it stays a zombie until we end.
TResult<int> StartChild(const std::string& program, const std::vector<std::string>& args);

// A started program: its process id and the command it was started with, as the log shows it.
struct TStartedProgram {
    int pid = 0;
    std::string command;
};
// Starts an installer (an absolute path) with its arguments as StartChild does, the way this
// system runs one: on Linux through "/bin/sh -c" with every word quoted that needs it (an
// installer there is a file the shell runs); on Windows the installer itself, with no command
// interpreter in between (cmd.exe would act on "%", "&" and "^" in a folder's name).
TResult<TStartedProgram> StartInstaller(const std::string& path,
                                        const std::vector<std::string>& args);

// How a child ended.
struct TChildEnd {
    int exitCode = -1;  // the exit status; -1 when a signal ended it
    std::string how;    // "exit code 3", "signal 9"
    bool Succeeded() const { return exitCode == 0; }
};

// Whether the child started by StartChild has ended, without waiting: none while it runs; once
// it has ended, its end is collected (the process id is then free) and described. A process id
// that is not a child of ours counts as ended, with the reason.
std::optional<TChildEnd> ChildEnded(int pid);

// The text as one word of the command interpreter's language: single-quoted, with each single
// quote written as '\''.
std::string ShellQuote(const std::string& text);

}  // namespace nelvo::platform
