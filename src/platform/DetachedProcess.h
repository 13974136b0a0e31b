// Starting a program that outlives the call and is nobody's child to wait for: the installer an
// update runs, which goes on (and may end this program) after the host has let go of it.
#pragma once

#include <string>
#include <vector>

namespace nelvo::platform {

// Starts the program (an absolute path, no search) with its arguments and returns without
// waiting for it. True once the program itself runs; false, with the reason, when it could not
// be started. The program gets a session of its own (signals meant for ours do not reach it),
// the default signal handling, standard input and output on /dev/null, and none of our other
// open files. It is not our child: no zombie is left when it ends.
bool StartDetached(const std::string& program, const std::vector<std::string>& args,
                   std::string& error);

// The text as one word of the command interpreter's language: single-quoted, with each single
// quote written as '\''.
std::string ShellQuote(const std::string& text);

}  // namespace nelvo::platform
