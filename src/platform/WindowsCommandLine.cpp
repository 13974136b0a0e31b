#include "platform/WindowsCommandLine.h"

namespace nelvo::platform {

namespace {

bool NeedsQuotes(const std::string& argument) {
    return argument.empty() || argument.find_first_of(" \t\n\v\"") != std::string::npos;
}

}  // namespace

std::string QuoteWindowsArgument(const std::string& argument) {
    if (!NeedsQuotes(argument)) return argument;
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes mean themselves except right before a quote, where each pair is one.
        if (c == '"')
            quoted.append(backslashes * 2 + 1, '\\');
        else
            quoted.append(backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    // The closing quote follows: the trailing backslashes must not escape it.
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

std::optional<std::string> BuildWindowsCommandLine(const std::string& program,
                                                   const std::vector<std::string>& arguments) {
    if (program.empty() || program.find('"') != std::string::npos) return std::nullopt;
    std::string line = "\"" + program + "\"";
    for (const std::string& argument : arguments) line += " " + QuoteWindowsArgument(argument);
    return line;
}

}  // namespace nelvo::platform
