// A Windows program receives one command-line text, not an argument array: the C runtime (and
// CommandLineToArgvW) split it again by their quoting rules. Building that text is pure string
// work, kept apart from the system calls so it can be checked on any machine.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nelvo::platform {

// One argument written so that the runtime's splitting gives it back unchanged: as it is when it
// has no blank, tab, line break or double quote and is not empty; otherwise in double quotes,
// with every quote escaped and the backslashes before a quote (or before the closing quote)
// doubled.
std::string QuoteWindowsArgument(const std::string& argument);

// The whole command line: the program in double quotes (its name is split by simpler rules that
// know no escapes), then each argument quoted as above, separated by one blank. Nothing when the
// program path cannot be written at all (it is empty or holds a double quote, which no Windows
// file name may).
std::optional<std::string> BuildWindowsCommandLine(const std::string& program,
                                                   const std::vector<std::string>& arguments);

}  // namespace nelvo::platform
