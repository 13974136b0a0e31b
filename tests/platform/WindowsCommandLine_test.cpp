#include "platform/WindowsCommandLine.h"

#include <gtest/gtest.h>

namespace nelvo::platform {
namespace {

// The splitting a Windows program's runtime does (CommandLineToArgvW's rules): the program name
// runs to the first blank unless quoted, with no escapes; then blanks separate arguments, quotes
// open and close quoted parts, 2n backslashes before a quote are n and the quote counts, 2n+1 are
// n and a literal quote, and backslashes anywhere else are themselves.
std::vector<std::string> SplitLikeTheRuntime(const std::string& line) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    std::string program;
    if (i < line.size() && line[i] == '"') {
        const std::size_t close = line.find('"', i + 1);
        program = line.substr(i + 1, close - i - 1);
        i = close == std::string::npos ? line.size() : close + 1;
    } else {
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') program += line[i++];
    }
    parts.push_back(program);
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string argument;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
            if (i < line.size() && line[i] == '"') {
                argument.append(backslashes / 2, '\\');
                if (backslashes % 2) {
                    argument += '"';
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                argument.append(backslashes, '\\');
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t')))
                    argument += line[i++];
            }
        }
        parts.push_back(argument);
    }
    return parts;
}

TEST(WindowsCommandLineTest, QuotesOnlyWhatTheRuntimeWouldSplitOrStrip) {
    struct Case {
        const char* argument;
        const char* written;
    } cases[] = {
        {"plain", "plain"},
        {R"(C:\Program Files\x)", R"("C:\Program Files\x")"},
        {R"(C:\dir\)", R"(C:\dir\)"},           // no quotes: backslashes mean themselves
        {R"(C:\my dir\)", R"("C:\my dir\\")"},  // a trailing one must not eat the quote
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(a\"b)", R"("a\\\"b")"},  // the backslash before a quote doubles
        {"", R"("")"},               // an empty argument still counts
        {"tab\there", "\"tab\there\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"%TEMP%&calc", "%TEMP%&calc"},  // no command interpreter reads this line
    };
    for (const Case& c : cases)
        EXPECT_EQ(QuoteWindowsArgument(c.argument), c.written) << c.argument;
}

TEST(WindowsCommandLineTest, EveryArgumentComesBackUnchangedFromTheRuntimesSplitting) {
    const std::vector<std::string> arguments = {"--mode",
                                                "unattended",
                                                "",
                                                " ",
                                                "\\",
                                                "\\\\",
                                                "\"",
                                                "\\\"",
                                                "a b\\",
                                                "a\\\\b c",
                                                "x\"\"y",
                                                "ends with \\\\",
                                                "\\\\server\\share\\f.exe",
                                                "Привет мир",
                                                "\t"};
    const std::string program = R"(C:\Users\Анна\AppData\Local\Temp\setup 1.exe)";
    const std::optional<std::string> line = BuildWindowsCommandLine(program, arguments);
    ASSERT_TRUE(line);
    std::vector<std::string> expected = {program};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(SplitLikeTheRuntime(*line), expected) << *line;
}

TEST(WindowsCommandLineTest, AProgramPathThatCannotBeWrittenGivesNoLine) {
    EXPECT_EQ(BuildWindowsCommandLine("", {"a"}), std::nullopt);
    EXPECT_EQ(BuildWindowsCommandLine(R"(C:\a"b.exe)", {}), std::nullopt);
    EXPECT_EQ(BuildWindowsCommandLine(R"(C:\a\b.exe)", {}), R"("C:\a\b.exe")");
}

}  // namespace
}  // namespace nelvo::platform
