// The platform's pure text rules, the same on every system: %NAME% references, PATH-style lists
// and the quoting of a word for the POSIX command interpreter.
#include <algorithm>

#include "platform/DetachedProcess.h"
#include "platform/Platform.h"

namespace nelvo::platform {

std::string ExpandEnvironmentText(const std::string& text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t open = text.find('%', i);
        if (open == std::string::npos) break;
        const std::size_t close = text.find('%', open + 1);
        if (close == std::string::npos) break;
        out.append(text, i, open - i);
        if (auto value = GetEnvironmentValue(text.substr(open + 1, close - open - 1))) {
            out += *value;
            i = close + 1;
        } else {
            // Unresolved: keep "%NAME" and let the closing sign start the next reference.
            out.append(text, open, close - open);
            i = close;
        }
    }
    out.append(text, i, std::string::npos);
    return out;
}

std::vector<std::string> SplitNonEmpty(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(separator, start), text.size());
        if (end > start) parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

}  // namespace nelvo::platform
