// The certificate search result comes from the crypto plugin as Base64 of a text of blocks. Any
// bytes must split without reading past the lines, and an item can only hold what the lines gave
// it: no line breaks, nothing below 33 at its ends, never more bytes than the text.
#include <cstdint>
#include <string>
#include <string_view>

#include "plugin/U_Gate_CryptLib.h"
#include "tools/QxSysTools.h"

namespace {

void Check(std::string_view text) {
    const auto items = nelvo::SplitSearchResult(text);
    std::size_t bytes = 0;
    for (const std::string& item : items) {
        bytes += item.size();
        if (item.find_first_of("\r\n") != std::string::npos) __builtin_trap();
        if (!item.empty() && (static_cast<unsigned char>(item.front()) < 33 ||
                              static_cast<unsigned char>(item.back()) < 33))
            __builtin_trap();
    }
    if (bytes > text.size()) __builtin_trap();
    // Each item uses at least five lines of the text, the first needs more than four.
    std::size_t breaks = 0;
    for (char c : text) breaks += c == '\n' || c == '\r';
    if (items.size() > breaks / 4 + 1) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Check(text);
    Check(nelvo::DecodeBase64Text(text, false));
    return 0;
}
