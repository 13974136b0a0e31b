// Text cutting, comparison and number texts.
#include <charconv>

#include "tools/QxSysTools.h"

#include "platform/Platform.h"

namespace nelvo {

namespace {

// Case-insensitive search: each window of the needle's length from index from on is compared with
// SameText, and the first match's index is returned, else npos.
std::size_t FindNoCase(std::string_view text, std::string_view needle, std::size_t from) {
    if (needle.size() > text.size()) return std::string_view::npos;
    for (std::size_t i = from; i + needle.size() <= text.size(); ++i)
        if (SameText(text.substr(i, needle.size()), needle)) return i;
    return std::string_view::npos;
}
}  // namespace

std::string UpperCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = UpperChar(c);
    return out;
}

std::string LowerCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = LowerChar(c);
    return out;
}

bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerChar(a[i]) != LowerChar(b[i])) return false;
    return true;
}

// Every byte up to 32 (control characters and space) is trimmed from both ends; the unsigned cast
// keeps bytes above 127, which a signed char would make negative.
std::string Trim(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 32) ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32) --end;
    return std::string(text.substr(begin, end - begin));
}

// Digits are inserted at the front, lowest nibble first, and the do-while yields "0" for zero.
// Example: 255 with minDigits 4 gives "FF", then "00FF"; a longer result is never cut.
std::string IntToHex(std::uint64_t value, int minDigits) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    do {
        out.insert(out.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    if (static_cast<int>(out.size()) < minDigits)
        out.insert(0, static_cast<std::size_t>(minDigits) - out.size(), '0');
    return out;
}

bool TryStrToInt(std::string_view text, std::int32_t& value) {
    // from_chars takes no plus sign, so one leading '+' is dropped here; a second '+', or nothing
    // left, is refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow and trailing characters both fail: "+42" gives 42, while "12a" and "99999999999"
    // give false.
    return error == std::errc() && end == text.data() + text.size();
}

// Positions are 1-based and 0 means not found, so PosText("B", "abc", 1) gives 2.
int PosText(std::string_view needle, std::string_view text, int start) {
    if (start < 1 || needle.empty()) return 0;
    const std::size_t from = static_cast<std::size_t>(start - 1);
    // A start past the end, or a rest shorter than the needle, finds nothing.
    if (from > text.size() || needle.size() > text.size() - from) return 0;
    const std::size_t at = FindNoCase(text, needle, from);
    return at == std::string_view::npos ? 0 : static_cast<int>(at + 1);
}

std::string SplitFirst(std::string& text, std::string_view separator) {
    // An empty separator counts as not found, so the whole text is taken.
    const std::size_t at = separator.empty() ? std::string::npos : text.find(separator);
    if (at == std::string::npos) {
        std::string all = std::move(text);
        // A moved-from string is valid but unspecified, so clearing makes the remainder surely
        // empty.
        text.clear();
        return all;
    }
    std::string head = text.substr(0, at);
    // The separator goes with the head: "a,b,c" split on "," returns "a" and leaves "b,c".
    text.erase(0, at + separator.size());
    return head;
}

// start is a 1-based in/out position, set just past the opening marker, or to 0 when none is
// found, so repeated calls walk the text. Example: "x[ab]y" with "[" and "]" from 1 gives open 2,
// start 3, close 5 and returns "ab".
std::string TextBetween(std::string_view text, std::string_view opening, std::string_view closing,
                        int& start) {
    const int open = PosText(opening, text, start < 1 ? 1 : start);
    if (open == 0) {
        start = 0;
        return {};
    }
    start = open + static_cast<int>(opening.size());
    // Without a closing marker the text runs to its end; a closing marker that is not found
    // leaves nothing between.
    std::size_t end = text.size();
    if (!closing.empty()) {
        const int close = PosText(closing, text, start);
        if (close == 0) return {};
        end = static_cast<std::size_t>(close - 1);
    }
    const std::size_t from = static_cast<std::size_t>(start - 1);
    return from < end ? std::string(text.substr(from, end - from)) : std::string();
}

std::string IndentLines(const std::string& text, const std::string& prefix,
                        const std::string& lineBreak) {
    // Empty text, prefix or line break returns the text unchanged.
    if (text.empty() || prefix.empty() || lineBreak.empty()) return text;
    std::string out;
    std::size_t pos = 0;
    // Each line keeps its own line break and gets the prefix; a final break adds no empty prefixed
    // line: "a\nb\n" with "> " gives "> a\n> b\n".
    while (pos < text.size()) {
        std::size_t next = text.find(lineBreak, pos);
        next = next == std::string::npos ? text.size() : next + lineBreak.size();
        out += prefix;
        out.append(text, pos, next - pos);
        pos = next;
    }
    return out;
}

std::string NewGuidText() {
    unsigned char bytes[16];
    platform::RandomBytes(bytes, sizeof bytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text = "{";
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 upper-case hex
        // digits inside braces.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 0x0F];
    }
    return text + "}";
}

}  // namespace nelvo
